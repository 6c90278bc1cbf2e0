#include "hub/hints.h"

#include <gtest/gtest.h>

namespace tavix::hub {
namespace {

TEST(Hints, AdviceLineSurvivesEscaping) {
  const std::string proxy = proxyHint("HTTPS_PROXY", "http://u:pw@p:3128");
  EXPECT_EQ(proxy,
            "The proxy failed: HTTPS_PROXY is \"http://***@p:3128\". Check its address and credentials, "
            "or list the host in NO_PROXY.");
  const std::pair<std::string, std::string> cases[] = {
      {"Get \"u\": refused\n" + proxy, "Get \"u\": refused\n" + proxy},
      {"Get \"u\": bad\x1b[2J\n" + certificateHint(), "Get \"u\": bad\\x1b[2J\n" + certificateHint()},
      // Only a line of advice keeps its line break; a look-alike is escaped.
      {"line\nother", "line\\nother"},
      {"a\nThe proxy failed:\x07", "a\nThe proxy failed:\\a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeKeepingAdvice(in), want) << in;
}

TEST(Hints, NoProxyMatchesTheHostAndNamesUnderIt) {
  struct Case {
    std::string noProxy, host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "huggingface.co", true},
      {"huggingface.co", "huggingface.co", true},
      {"huggingface.co", "cdn.huggingface.co", true},
      {".huggingface.co", "cdn.huggingface.co", true},
      {"example.com, HuggingFace.co", "huggingface.co", true},
      {"huggingface.co", "evilhuggingface.co", false},
      {"", "huggingface.co", false},
      {"127.0.0.1", "127.0.0.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypassesProxy(c.noProxy, c.host), c.direct) << c.noProxy << " " << c.host;
}

}  // namespace
}  // namespace tavix::hub
