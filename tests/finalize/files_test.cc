/*
 * Exercises the file helpers behind finalizing: name tests, the recursive search and moveFile. The
 * search tests build small trees and rely on its byte order. The move tests use a temporary folder
 * and a ShmDir on another file system, so that a plain rename cannot work and the file is copied
 * to a partial name beside the target, then renamed. After each failed move they check that source
 * and target are as before.
 */
#include "finalize/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "finalize/finalize.h"
#include "finalize/test_helpers.h"

namespace tavix::finalize {
namespace {

using Names = std::vector<std::string>;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(NameTests, CompareBytesExactly) {
  struct Case {
    const char* base;
    bool gguf;
    bool firstShard;
  };
  // The suffix alone counts as a name, and case matters for the shard pattern as well. Only number
  // 00001 makes a first shard.
  const Case cases[] = {
      {"model.gguf", true, false},
      {".gguf", true, false},
      {"gguf", false, false},
      {"model.GGUF", false, false},
      {"m-00001-of-00003.gguf", true, true},
      {"m-00001-of-00003.GGUF", false, false},
      {"m-00002-of-00003.gguf", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isGGUFName(c.base), c.gguf) << c.base;
    EXPECT_EQ(isFirstShardName(c.base), c.firstShard) << c.base;
  }
}

TEST(FindFileRecursive, WalksDepthFirstInByteOrder) {
  TempDir tmp;
  std::string root = tmp / "root";
  writeFile(root + "/a/z.gguf", "");
  writeFile(root + "/b.gguf", "");
  int tested = 0;
  auto counting = [&](std::string_view base) {
    ++tested;
    return isGGUFName(base);
  };
  // The subfolder sorts before the file beside it, so its content comes first.
  EXPECT_EQ(findFileRecursive(root, counting), root + "/a/z.gguf");
  // One call means that the walk stopped at its first match and that neither the root nor the
  // folder "a" was offered to the predicate.
  EXPECT_EQ(tested, 1);

  // Capitals sort before lower case in byte order.
  writeFile(root + "/B.gguf", "");
  EXPECT_EQ(findFileRecursive(root, isGGUFName), root + "/B.gguf");
}

TEST(FindFileRecursive, DoesNotFollowLinks) {
  TempDir tmp;
  std::string root = tmp / "root";
  // The only .gguf file lies behind the link, so finding anything would mean the link was
  // followed.
  writeFile(tmp / "elsewhere/m.gguf", "");
  writeFile(root + "/readme", "");
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (root + "/linked").c_str()), 0);
  EXPECT_EQ(findFileRecursive(root, isGGUFName), "");
  // The link itself is an entry under its own name.
  EXPECT_EQ(findFileRecursive(root, [](std::string_view b) { return b == "linked"; }), root + "/linked");
}

TEST(FindFileRecursive, RootItselfAndMissingRoot) {
  TempDir tmp;
  writeFile(tmp / "m.gguf", "");
  EXPECT_EQ(findFileRecursive(tmp / "m.gguf", isGGUFName), tmp / "m.gguf");
  EXPECT_EQ(findFileRecursive(tmp / "missing", isGGUFName), "");
}

// Runs moveFile in a child whose files may not grow beyond limit bytes, as
// on a full disk; returns the error message, or empty text on success.
std::string moveWithFileSizeLimit(const std::string& src, const std::string& dst, rlim_t limit) {
  // The message goes through a file because the child's memory is its own. It is far shorter than
  // the limit, so writing it still works.
  TempDir tmp;
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit cap{limit, limit};
    setrlimit(RLIMIT_FSIZE, &cap);
    Status moved = moveFile(src, dst);
    if (!moved) writeFile(tmp / "error", moved.error().message);
    // Leaves without running destructors; otherwise the child would delete the temporary folders
    // the parent still uses.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return readFile(tmp / "error");
}

TEST(MoveFile, AcrossDevicesFullDiskLeavesTargetAndSourceAlone) {
  TempDir tmp;
  testing::ShmDir shm;
  // More than four times the 65536 bytes allowed, so the copy fails midway, after data has reached
  // the partial file.
  const std::string content(300000, 'x');
  writeFile(tmp / "shard.gguf", content);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing file" : "new file");
    if (existing) writeFile(shm / "shard.gguf", "old");
    EXPECT_EQ(moveWithFileSizeLimit(tmp / "shard.gguf", shm / "shard.gguf", 65536),
              "write " + (shm / ".shard.gguf.partial") + ": File too large");
    EXPECT_EQ(listDir(shm.path()), existing ? Names{"shard.gguf"} : Names{});
    if (existing) {
      EXPECT_EQ(readFile(shm / "shard.gguf"), "old");
    }
    EXPECT_EQ(readFile(tmp / "shard.gguf"), content);
  }
}

TEST(MoveFile, AcrossDevicesOntoDirectoryKeepsSource) {
  TempDir tmp;
  testing::ShmDir shm;
  writeFile(tmp / "shard.gguf", "bytes");
  // Makes shard.gguf a folder with content. The copy succeeds and only the last rename fails, so
  // this covers cleaning up after a complete copy.
  writeFile(shm / "shard.gguf/inside", "");
  Status moved = moveFile(tmp / "shard.gguf", shm / "shard.gguf");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message,
            "rename " + (shm / ".shard.gguf.partial") + " " + (shm / "shard.gguf") + ": Is a directory");
  EXPECT_EQ(listDir(shm.path()), Names{"shard.gguf"});
  EXPECT_EQ(readFile(tmp / "shard.gguf"), "bytes");
}

TEST(MoveFile, AcrossDevicesCopiesLargeFileAndDeletesSource) {
  TempDir tmp;
  testing::ShmDir shm;
  // Several copy chunks with a ragged end.
  std::string content;
  // Running numbers make each region of the content different, so a lost, repeated or swapped
  // chunk would show in the comparison.
  for (int i = 0; content.size() < 3'500'000; ++i) content += std::to_string(i) + ",";
  writeFile(tmp / "shard.gguf", content);
  // A partial file from an earlier run must be overwritten, with none of it left in the result.
  writeFile(shm / ".shard.gguf.partial", "stale");
  Status moved = moveFile(tmp / "shard.gguf", shm / "shard.gguf");
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(readFile(shm / "shard.gguf"), content);
  EXPECT_EQ(listDir(shm.path()), Names{"shard.gguf"});
  EXPECT_FALSE(testing::exists(tmp / "shard.gguf"));
}

// The message names the source itself, not a partial file: a rename that fails for a reason other
// than crossing devices does not fall back to copying.
TEST(MoveFile, RenameFailureOnSameDevice) {
  TempDir tmp;
  writeFile(tmp / "shard.gguf", "bytes");
  writeFile(tmp / "out/shard.gguf/inside", "");
  Status moved = moveFile(tmp / "shard.gguf", tmp / "out/shard.gguf");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message,
            "rename " + (tmp / "shard.gguf") + " " + (tmp / "out/shard.gguf") + ": Is a directory");
  EXPECT_EQ(readFile(tmp / "shard.gguf"), "bytes");
}

}  // namespace
}  // namespace tavix::finalize
