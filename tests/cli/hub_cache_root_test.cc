/*
 * Runs hubCacheFromEnvironment on a table of environments and compares the folder it returns, or
 * its error text, with one expected string per row. HF_HUB_CACHE wins over HF_HOME, which gains
 * "/hub", and HOME is the fallback.
 */
#include "cli/hub_cache_root.h"

#include <gtest/gtest.h>

#include <map>

namespace tavix {
namespace {

TEST(HubCacheRoot, FollowsTheHubsVariablesAndTavixReuse) {
  struct Case {
    std::map<std::string, std::string> env;
    // Empty stands for success without a folder, as with no HOME or with TAVIX_REUSE=0.
    std::string root;  // or the error
  };
  // A variable set to "" counts as unset, and a leading "~" becomes HOME.
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}}, "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"HF_HOME", "/hf"}}, "/hf/hub"},
      {{{"HOME", "/h"}, {"HF_HOME", "~/hf"}}, "/h/hf/hub"},
      {{{"HOME", "/h"}, {"HF_HOME", "/hf"}, {"HF_HUB_CACHE", "/c/"}}, "/c"},
      {{{"HOME", "/h"}, {"HF_HUB_CACHE", "~/c"}}, "/h/c"},
      {{{"HOME", "/h"}, {"HF_HOME", ""}, {"HF_HUB_CACHE", ""}}, "/h/.cache/huggingface/hub"},
      {{}, ""},
      {{{"HOME", "/h"}, {"TAVIX_REUSE", "1"}}, "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"TAVIX_REUSE", ""}}, "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"HF_HUB_CACHE", "/c"}, {"TAVIX_REUSE", "0"}}, ""},
      {{{"HOME", "/h"}, {"TAVIX_REUSE", "no"}}, "error: invalid TAVIX_REUSE \"no\": expected 0 or 1"},
  };
  for (const Case& c : cases) {
    auto root = hubCacheFromEnvironment(Environment({c.env.begin(), c.env.end()}));
    // The label is the row's index, counted from 0.
    EXPECT_EQ(root.ok() ? *root : "error: " + root.error().message, c.root) << "case " << (&c - cases.data());
  }
}

}  // namespace
}  // namespace tavix
