#include "common/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(SyncDirectory, SyncsADirectoryAndNamesWhatIsNotOne) {
  TempDir tmp;
  writeFile(tmp / "file", "bytes");
  struct Case {
    std::string path;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {tmp.path(), ""},
      // A file system without directory sync (EINVAL) is not a failure.
      {"/proc", ""},
      {tmp / "missing", "open " + (tmp / "missing") + ": No such file or directory"},
      {tmp / "file", "open " + (tmp / "file") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status synced = syncDirectory(c.path);
    EXPECT_EQ(synced.ok() ? "" : synced.error().message, c.error);
  }
}

// A link, at the top or below, is deleted itself: what it leads to stays.
TEST(RemoveAll, DeletesLinksNeverWhatTheyLeadTo) {
  TempDir tmp, elsewhere;
  writeFile(elsewhere / "keep/file", "kept");
  writeFile(tmp / "tree/sub/file", "gone");
  std::filesystem::create_directory_symlink(elsewhere / "keep", tmp / "tree/sub/link");
  std::filesystem::create_directory_symlink(elsewhere / "keep", tmp / "top-link");
  EXPECT_TRUE(removeAll(tmp / "tree").ok());
  EXPECT_TRUE(removeAll(tmp / "top-link").ok());
  EXPECT_TRUE(removeAll(tmp / "missing").ok());
  EXPECT_FALSE(testing::exists(tmp / "tree"));
  EXPECT_FALSE(testing::exists(tmp / "top-link"));
  EXPECT_EQ(testing::readFile(elsewhere / "keep/file"), "kept");
}

}  // namespace
}  // namespace tavix
