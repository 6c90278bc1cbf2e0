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
      {"x\n" + answerHint(404, {}), "x\n" + answerHint(404, {})},
      {"x\n" + answerHint(403, {}), "x\n" + answerHint(403, {})},
      {"x\n" + rateLimitHint(std::nullopt, false), "x\n" + rateLimitHint(std::nullopt, false)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeKeepingAdvice(in), want) << in;
}

TEST(Hints, AdviceNamesWhatToChange) {
  // Without HF_ENDPOINT, or for another host than the one it names, the
  // network itself is the suspect.
  EXPECT_EQ(unreachableHint("https://huggingface.co/api/models/a/b", true, ""),
            "The host name huggingface.co does not resolve. Check the network connection and its DNS; behind a "
            "proxy, set HTTPS_PROXY.");
  EXPECT_EQ(unreachableHint("http://cdn.example:8080/x", false, "http://mirror.example"),
            "Nothing accepts connections at http://cdn.example:8080. Check the network connection; behind a proxy, "
            "set HTTP_PROXY.");
  // A password written into HF_ENDPOINT is not shown.
  EXPECT_EQ(
      unreachableHint("http://me:secret-pw@mirror.example:81/api", false, "http://me:secret-pw@mirror.example:81"),
      "Nothing accepts connections at http://***@mirror.example:81. The hub's address comes from HF_ENDPOINT "
      "(\"http://***@mirror.example:81\"): check it, or unset HF_ENDPOINT to use https://huggingface.co.");
  // Statuses without advice, and a proxy that is not in use.
  EXPECT_EQ(answerHint(500, {}), "");
  // A gated repository: its page, without a password written into HF_ENDPOINT.
  const std::string gated = answerHint(403, {.token = "HF_TOKEN", .proxyVariable = {}, .proxy = {}},
                                       "http://me:secret-pw@mirror.example/acme/Gated-GGUF");
  EXPECT_TRUE(gated.starts_with("The repository is gated")) << gated;
  EXPECT_NE(gated.find("http://***@mirror.example/acme/Gated-GGUF"), std::string::npos) << gated;
  // The hub's limit: a token raises it; when to try again, if it said.
  EXPECT_NE(rateLimitHint(std::nullopt, false).find("HF_TOKEN"), std::string::npos);
  EXPECT_TRUE(rateLimitHint(std::chrono::seconds(90), true).ends_with("Try again in 90s."));
  EXPECT_EQ(answerHint(401, {}),
            "The hub refused the token: save a valid token with tavix --set-hf-token, or set HF_TOKEN.");
  EXPECT_EQ(answerHint(502, {.token = {}, .proxyVariable = "HTTP_PROXY", .proxy = "http://u:pw@p:3128"}),
            "The request went through the proxy HTTP_PROXY names, \"http://***@p:3128\", which may have given this "
            "answer itself. Check the proxy, or list the host in NO_PROXY to go direct.");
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
