#include "hub/hub.h"

#include <gtest/gtest.h>

namespace tavix::hub {
namespace {

// The host of the base address in use (huggingface.co unless HF_ENDPOINT says otherwise).
std::string host() {
  std::string base = hubBaseURL();
  return base.substr(base.find("://") + 3);
}

TEST(HubURLs, BaseAddressHasNoTrailingSlash) {
  EXPECT_FALSE(hubBaseURL().empty());
  EXPECT_NE(hubBaseURL().back(), '/');
  if (std::getenv("HF_ENDPOINT") == nullptr) {
    EXPECT_EQ(hubBaseURL(), "https://huggingface.co");
  }
}

TEST(HubURLs, NormalizeRepoID) {
  const std::string h = host();
  struct Case {
    std::string input, want;
  };
  const std::vector<Case> cases = {
      {"owner/name", "owner/name"},
      {"  owner/name\n", "owner/name"},
      {"\u00a0owner/name\u2003", "owner/name"},
      {"owner/name/tree/main", "owner/name"},
      {"owner/name/blob/main/sub/model.gguf", "owner/name"},
      {"https://" + h + "/owner/name/tree/main", "owner/name"},
      {"http://www." + h + "/owner/name", "owner/name"},
      {h + "/owner/name", "owner/name"},
      {"www." + h + "/owner/name", "owner/name"},
      {"https://" + h, "https:/"},
      {"HTTPS://" + h + "/owner/name", "HTTPS:/"},
      {"https://other.example/owner/name", "https:/"},
      {"name", "name"},
      {"owner//name", "owner/"},
      {"/owner/name", "/owner"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRepoID(c.input), c.want) << c.input;
}

TEST(HubURLs, RequestURLsInsertTextsAsTheyAre) {
  const std::string b = hubBaseURL();
  EXPECT_EQ(listingURL("o/m"), b + "/api/models/o/m");
  EXPECT_EQ(metadataURL("o/m", "sub/a b.gguf"), b + "/api/models/o/m/revision/main/file/sub/a b.gguf");
  EXPECT_EQ(resolveURL("o/m", "sub/model.gguf"), b + "/o/m/resolve/main/sub/model.gguf");
}

TEST(HubURLs, AuthHeaders) {
  EXPECT_TRUE(authHeaders("").empty());
  Headers h = authHeaders("hf_abc");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "Authorization");
  EXPECT_EQ(h[0].second, "Bearer hf_abc");
}

}  // namespace
}  // namespace tavix::hub
