#include "settings/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/child.h"
#include "support/process.h"

namespace tavix {
namespace {

using testing::exists;
using testing::fileMode;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

using SettingsStore = testing::SettingsHomeTest;

TEST_F(SettingsStore, PathsBelowHome) {
  auto r = runInChild([] { return getConfigDir() + "|" + getHFTokenPath() + "|" + getLlamaSplitPath(); }, "",
                      {{"HOME", home_.path() + "//"}});
  std::string dir = home_.path() + "/.config/tavix";
  EXPECT_EQ(r.value, dir + "|" + dir + "/hf-token|" + dir + "/llama-split-path");
  EXPECT_EQ(fileMode(home_.path() + "/.config"), 0755u);
  EXPECT_EQ(fileMode(dir), 0755u);

  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    r = runInChild([] { return getConfigDir() + "|" + getHFTokenPath() + "|" + getLlamaSplitPath(); }, "",
                   {{"HOME", home}});
    EXPECT_EQ(r.value, "||");
  }
}

TEST_F(SettingsStore, HomePrefixExpansion) {
  auto r = runInChild(
      [] {
        std::string out;
        for (const char* p : {"~/bin/tool", "~/", "~/a/../b//c", "~", "~user/tool", "/abs/~/x", "rel", ""})
          out += expandHome(p) + "|";
        return out;
      },
      "", {{"HOME", "/home/user"}});
  EXPECT_EQ(r.value, "/home/user/bin/tool|/home/user|/home/user/b/c|~|~user/tool|/abs/~/x|rel||");

  r = runInChild([] { return expandHome("~/bin/tool"); }, "", {{"HOME", std::nullopt}});
  EXPECT_EQ(r.value, "~/bin/tool");
}

TEST(SettingsFiles, WriteReportsFailures) {
  TempDir dir;
  EXPECT_FALSE(writeSetting(dir / "missing/file", "v", 0600).ok());
  std::filesystem::create_directories(dir / "adir");
  Status s = writeSetting(dir / "adir", "v", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Is a directory");
  EXPECT_FALSE(readSetting(dir / "adir"));
  EXPECT_FALSE(readSetting(dir / "missing"));
}

}  // namespace
}  // namespace tavix
