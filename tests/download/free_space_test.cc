#include "download/free_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

#include "support/process.h"

namespace tavix::testing {
namespace {

TEST(FreeSpaceTest, ComparesWhatIsStillMissingWithTheFreeSpace) {
  TempDir dir;
  writeFile(dir / "m-00001-of-00002.gguf", std::string(4096 * 3, 'a'));  // a shard already there
  const Quant quant{.Name = "m", .Files = {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}, .TotalSize = 40000};
  struct Case {
    std::string name;
    bool merge;
    std::int64_t shared;  // bytes to come as reflinks
    std::int64_t free;
    std::string error;  // empty: fits
  };
  const std::vector<Case> cases = {
      {"fits exactly", false, 0, 40000 - 4096 * 3, ""},
      {"one byte short", false, 0, 40000 - 4096 * 3 - 1,
       "not enough free space in " + dir.path() + ": need 27.71 KB / 27.06 KiB, 27.71 KB / 27.06 KiB available"},
      {"the merged file needs room too", true, 0, 40000,
       "not enough free space in " + dir.path() + ": need 67.71 KB / 66.12 KiB, 40.00 KB / 39.06 KiB available"},
      {"merge fits", true, 0, 80000, ""},
      {"a reflinked shard needs no room", false, 27000, 40000 - 4096 * 3 - 27000, ""},
      {"but the merged file still does", true, 27000, 40000,
       "not enough free space in " + dir.path() + ": need 40.71 KB / 39.76 KiB, 40.00 KB / 39.06 KiB available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    auto status = download::checkFreeSpace(quant, dir.path(), c.merge, c.shared, [&](const std::string& path) {
      asked = path;
      return Result<std::int64_t>(c.free);
    });
    EXPECT_EQ(asked, dir.path());
    EXPECT_EQ(status.ok() ? "" : status.error().message, c.error);
  }
  // A free space that cannot be read leaves the decision to the download.
  EXPECT_TRUE(download::checkFreeSpace(quant, dir.path(), true, 0, [](const std::string&) {
                return Result<std::int64_t>(Error{"statvfs failed"});
              }).ok());
}

// A download stopped by a full disk keeps its partial file: a later run needs
// room only for what is still missing, counted in blocks written (the partial
// file has its full length from the start).
TEST(FreeSpaceTest, APartialFileCountsWhatItHolds) {
  constexpr std::int64_t KiB = 1024;
  TempDir dir;
  writeFile(dir / "m.gguf.tavix-partial", std::string(64 * KiB, 'a'));
  ASSERT_EQ(::truncate((dir / "m.gguf.tavix-partial").c_str(), 160 * KiB), 0);
  writeFile(dir / "m.gguf.tavix-progress", "record");
  EXPECT_EQ(download::bytesHeld(dir / "m.gguf"), 64 * KiB);
  const Quant quant{.Name = "m", .Files = {"m.gguf"}, .TotalSize = 160 * KiB};
  auto freeOf = [](std::int64_t bytes) { return [bytes](const std::string&) { return Result<std::int64_t>(bytes); }; };
  EXPECT_TRUE(download::checkFreeSpace(quant, dir.path(), false, 0, freeOf(132 * KiB)).ok());
  EXPECT_FALSE(download::checkFreeSpace(quant, dir.path(), false, 0, freeOf(96 * KiB - 1)).ok());
}

// Listed sizes held at the largest value never add up to something that
// fits, whatever is subtracted or added.
TEST(FreeSpaceTest, ASaturatedSizeNeverFits) {
  TempDir dir;
  writeFile(dir / "m-00001-of-00002.gguf", std::string(4096, 'a'));
  const Quant quant{.Name = "m",
                    .Files = {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"},
                    .TotalSize = std::numeric_limits<std::int64_t>::max()};
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    EXPECT_FALSE(download::checkFreeSpace(quant, dir.path(), merge, 1 << 20, [](const std::string&) {
                   return Result<std::int64_t>(std::int64_t{1} << 50);
                 }).ok());
  }
}

// The free space of a statvfs answer; a file system that reports no size at
// all (ramfs: no blocks, none free) is not checked rather than taken as full.
TEST(FreeSpaceTest, AFileSystemWithoutASizeIsNotChecked) {
  struct Case {
    unsigned long blocks, available, fragment;
    std::optional<std::int64_t> bytes;
  };
  const std::vector<Case> cases = {
      {0, 0, 4096, std::nullopt},               // ramfs
      {1000, 0, 4096, 0},                       // a full disk is full
      {1000, 10, 4096, 40960},                  // counted in fragments
      {1ul << 40, 1ul << 33, 4096, 1ll << 45},  // no overflow past 4 GiB blocks
  };
  for (const Case& c : cases) {
    struct statvfs st = {};
    st.f_blocks = c.blocks;
    st.f_bavail = c.available;
    st.f_frsize = c.fragment;
    EXPECT_EQ(download::availableBytes(st), c.bytes) << c.blocks << " " << c.available;
  }
}

}  // namespace
}  // namespace tavix::testing
