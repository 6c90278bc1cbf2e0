#include "common/fs.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavix
