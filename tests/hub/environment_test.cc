#include "hub/environment.h"

#include <gtest/gtest.h>

#include "hub/test_env.h"
#include "support/process.h"

namespace tavix::hub {
namespace {

using testing::environmentOf;

TEST(NetworkEnvironment, UpperCaseWinsOnlyWhenNotEmpty) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    NetworkEnvironment want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"lower case alone",
       {{"http_proxy", "http://l"}, {"https_proxy", "http://ls"}, {"no_proxy", "a"}},
       {"http://l", "http://ls", "a", "", "http_proxy", "https_proxy"}},
      {"upper wins",
       {{"HTTP_PROXY", "http://U"}, {"http_proxy", "http://l"}, {"NO_PROXY", "B"}, {"no_proxy", "b"}},
       {"http://U", "", "B", "", "HTTP_PROXY", ""}},
      {"empty upper falls back",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://ls"}},
       {"", "http://ls", "", "", "", "https_proxy"}},
      {"ALL_PROXY ignored", {{"ALL_PROXY", "http://all"}, {"all_proxy", "http://all"}}, {}},
  };
  for (const auto& c : cases) {
    const auto got = networkEnvironment(environmentOf(c.env));
    EXPECT_EQ(got.httpProxy, c.want.httpProxy) << c.name;
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy) << c.name;
    EXPECT_EQ(got.noProxy, c.want.noProxy) << c.name;
    EXPECT_EQ(got.caBundle, "") << c.name;
    EXPECT_EQ(got.httpProxyVariable, c.want.httpProxyVariable) << c.name;
    EXPECT_EQ(got.httpsProxyVariable, c.want.httpsProxyVariable) << c.name;
  }
}

TEST(NetworkEnvironment, CABundleIsTheFirstVariableNamingARegularFile) {
  testing::TempDir dir;
  const std::string first = dir / "first.pem", second = dir / "second.pem";
  testing::writeFile(first, "x");
  testing::writeFile(second, "x");
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE first", {{"SSL_CERT_FILE", first}, {"CURL_CA_BUNDLE", second}}, first},
      {"CURL_CA_BUNDLE alone", {{"CURL_CA_BUNDLE", second}}, second},
      {"a directory is skipped", {{"SSL_CERT_FILE", dir.path()}, {"CURL_CA_BUNDLE", second}}, second},
      {"a missing file is skipped", {{"SSL_CERT_FILE", dir / "none.pem"}, {"CURL_CA_BUNDLE", second}}, second},
      {"neither usable", {{"SSL_CERT_FILE", dir / "none.pem"}, {"CURL_CA_BUNDLE", dir.path()}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkEnvironment(environmentOf(c.env)).caBundle, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavix::hub
