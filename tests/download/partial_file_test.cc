// The partial file of a large download on a real file system: what a failed
// sync does to its record, and what its rename to the final name takes.
#include "download/partial_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

using download::PartialFile;
using download::RangeSet;

RangeSet upTo(std::int64_t end) {
  RangeSet set;
  set.add(0, end);
  return set;
}

// The rename gives the final name only to the file that was written and
// verified through the descriptor, never to one put in its place meanwhile.
TEST(PartialFileTest, TheRenameTakesOnlyTheFileItWrote) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "as written");
    TempDir dir;
    const std::string dest = dir / "model.gguf";
    PartialFile partial(dest);
    ASSERT_TRUE(partial.open(4, "").ok());
    ASSERT_EQ(partial.write("abcd", 4, 0).written, 4u);
    ASSERT_TRUE(partial.save(upTo(4), 4, true).ok());
    if (swapped) {
      writeFile(dir / "other", "evil");
      ASSERT_EQ(::rename((dir / "other").c_str(), partial.partialPath().c_str()), 0);
    }
    auto committed = partial.commit();
    EXPECT_EQ(committed.ok(), !swapped);
    if (swapped) {
      EXPECT_EQ(committed.error().message, partial.partialPath() + " changed on disk before its rename");
      EXPECT_FALSE(exists(dest));
    } else {
      EXPECT_EQ(readFile(dest), "abcd");
    }
    EXPECT_FALSE(exists(download::recordPath(dest)));
  }
}

// A failed sync is not retried into a success: the record goes back to what
// the last good sync covered, and a full disk says so.
TEST(PartialFileTest, AFailedSyncTakesTheRecordBack) {
  struct Case {
    int error;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{EIO, "Input/output error"}, {ENOSPC, "No space left on device"}}) {
    TempDir dir;
    const std::string dest = dir / "model.gguf";
    int fail = 0;  // the sync that fails, counted from 1
    int calls = 0;
    PartialFile partial(dest, [&](int fd) {
      if (++calls != fail) return ::fdatasync(fd);
      errno = c.error;
      return -1;
    });
    ASSERT_TRUE(partial.open(8, "").ok());
    ASSERT_EQ(partial.write("abcdefgh", 8, 0).written, 8u);
    fail = 2;
    ASSERT_TRUE(partial.save(upTo(4), 8, true).ok());
    auto failed = partial.save(upTo(8), 8, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().error, c.error);
    EXPECT_EQ(failed.error().message, "sync " + dest + ": " + c.message);
    auto record = download::readRecord(download::recordPath(dest));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->complete.total(), 4);
    fail = 3;
    EXPECT_FALSE(partial.syncAll(8).ok());
    EXPECT_EQ(download::readRecord(download::recordPath(dest))->complete.total(), 4);
  }
}

}  // namespace
}  // namespace tavix::testing
