#include "finalize/verified_mark.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "support/process.h"

namespace tavix::finalize {
namespace {

using testing::TempDir;
using testing::writeFile;

bool hasAttribute(const std::string& path, const char* name) { return ::getxattr(path.c_str(), name, nullptr, 0) >= 0; }

// A mark holds for the same shards and an unchanged file only.
TEST(MergeMark, ProvesTheSameMergeOnly) {
  TempDir dir;
  const std::string model = dir / "m.gguf";
  const std::vector<std::string> shards = {std::string(64, 'a'), std::string(64, 'b')};
  writeFile(model, "merged bytes");
  writeMergeMark(model, shards);
  if (!hasAttribute(model, "user.tavix.merged-from")) GTEST_SKIP() << "no extended attributes on this file system";
  EXPECT_TRUE(hasMergeMark(model, shards));
  EXPECT_FALSE(hasVerifiedMark(model, shards[0]));  // a merge mark vouches for no digest of the file's own

  const std::vector<std::vector<std::string>> others = {
      {shards[1], shards[0]},             // other order
      {shards[0]},                        // fewer shards
      {shards[0], shards[1], shards[1]},  // more shards
      {shards[0], std::string(64, 'c')},  // another shard
      {shards[0], ""},                    // a digest unknown
  };
  for (const auto& other : others) EXPECT_FALSE(hasMergeMark(model, other)) << other.size();

  // Rewritten after the merge: the mark no longer vouches for it.
  writeFile(model, "merged bytez");
  EXPECT_FALSE(hasMergeMark(model, shards));

  // Unknown digests write no mark; a missing file has none.
  writeFile(dir / "n.gguf", "x");
  writeMergeMark(dir / "n.gguf", {shards[0], ""});
  EXPECT_FALSE(hasAttribute(dir / "n.gguf", "user.tavix.merged-from"));
  EXPECT_FALSE(hasMergeMark(dir / "missing.gguf", shards));
  // Merge order is name order, whatever order Files is in.
  const Quant quant{.Files = {"m-00002-of-00002.gguf", "m-00001-of-00002.gguf"}};
  EXPECT_EQ(mergeDigests(quant, {{"m-00001-of-00002.gguf", "d1"}}), (std::vector<std::string>{"d1", ""}));
}

// The mark vouches only for the very file that was verified: any change to
// its time, size or inode, or another digest, takes it back.
TEST(VerifiedMark, HoldsForTheSameUnchangedFileOnly) {
  const std::string digest(64, 'd');
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    bool holds;  // the mark still vouches for the file
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, true},
      {"bytes rewritten, time restored",
       [](const std::string& path) { testing::writeFileKeepingTime(path, "verified bytez"); }, false},
      {"a block zeroed in place, time restored", [](const std::string& path) { testing::zeroKeepingTime(path, 0, 4); },
       false},
      {"its mode changed (one more hash, nothing worse)",
       [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }, false},
      {"touched", [](const std::string& path) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
       false},
      {"grown, time restored",
       [](const std::string& path) { testing::writeFileKeepingTime(path, "verified bytes and more"); }, false},
      {"replaced by a copy with its attributes and time",
       [](const std::string& path) {
         char mark[512];
         const ssize_t n = ::getxattr(path.c_str(), "user.tavix.verified", mark, sizeof mark);
         ASSERT_GT(n, 0);
         const std::string copy = path + ".copy";
         testing::writeFileKeepingTime(copy, "verified bytes", path);
         ASSERT_EQ(::setxattr(copy.c_str(), "user.tavix.verified", mark, static_cast<std::size_t>(n), 0), 0);
         ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "model.gguf";
    writeFile(path, "verified bytes");
    writeVerifiedMark(path, digest);
    if (!hasAttribute(path, "user.tavix.verified")) GTEST_SKIP() << "no extended attributes on this file system";
    // What follows is later than the mark by more than its clock's slack.
    testing::letTheFileClockPass(std::chrono::nanoseconds(2 * markClockSlackNs));
    c.change(path);
    EXPECT_EQ(hasVerifiedMark(path, digest), c.holds);
    EXPECT_FALSE(hasVerifiedMark(path, std::string(64, 'e')));
  }

  // Nothing is marked without a digest, nor an empty file for another digest
  // than that of no bytes.
  TempDir dir;
  writeFile(dir / "a.gguf", "a");
  writeVerifiedMark(dir / "a.gguf", "");
  writeFile(dir / "empty.gguf", "");
  writeVerifiedMark(dir / "empty.gguf", digest);
  EXPECT_FALSE(hasAttribute(dir / "a.gguf", "user.tavix.verified"));
  EXPECT_FALSE(hasAttribute(dir / "empty.gguf", "user.tavix.verified"));
  const std::string noBytes = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  writeVerifiedMark(dir / "empty.gguf", noBytes);
  EXPECT_TRUE(hasVerifiedMark(dir / "empty.gguf", noBytes));
}

// What the mark records, read back as a later run finds it: a mark of an
// older tavix, which did not say when it was written, or one whose time was
// tampered with, is not trusted; the file is then hashed and marked anew.
TEST(VerifiedMark, ItsTimeMustBeThereAndBeforeTheFilesLastChange) {
  const std::string digest(64, 'd');
  TempDir dir;
  const std::string path = dir / "model.gguf";
  writeFile(path, "verified bytes");
  writeVerifiedMark(path, digest);
  char mark[512];
  const ssize_t n = ::getxattr(path.c_str(), "user.tavix.verified", mark, sizeof mark);
  if (n < 0) GTEST_SKIP() << "no extended attributes on this file system";
  const std::string written(mark, static_cast<std::size_t>(n));
  const auto at = written.find(";marked=");
  ASSERT_NE(at, std::string::npos) << written;
  const std::string state = written.substr(0, at);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(state, fmt::format("sha256:{};size=14;mtime={}.{:09};ino={}", digest, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                               st.st_ino));
  EXPECT_TRUE(hasVerifiedMark(path, digest));

  struct Case {
    std::string name, mark;
  };
  const std::vector<Case> cases = {
      {"an older tavix's mark, without its time", state},
      {"a time long before the file's last change", state + ";marked=1.000000000"},
      {"a time that is not one", state + ";marked=soon"},
      {"a time cut short", state + ";marked=" + std::to_string(st.st_ctim.tv_sec + 60)},
      {"something after the time", written + ";x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::setxattr(path.c_str(), "user.tavix.verified", c.mark.data(), c.mark.size(), 0), 0);
    EXPECT_FALSE(hasVerifiedMark(path, digest));
  }
  // Marked anew, the file is trusted again.
  writeVerifiedMark(path, digest);
  EXPECT_TRUE(hasVerifiedMark(path, digest));
}

// A mark is never written or trusted through another name of a file (a
// symbolic or a hard link may lead into a cache or a person's own file), and
// it records the state the file was verified in, not a later one.
TEST(VerifiedMark, OnlyTheFileItselfInTheStateItWasVerifiedIn) {
  const std::string digest(64, 'd');
  TempDir dir;
  const std::string own = dir / "own.gguf";
  writeFile(own, "verified bytes");
  writeVerifiedMark(own, digest);
  if (!hasAttribute(own, "user.tavix.verified")) GTEST_SKIP() << "no extended attributes on this file system";

  const std::string blob = dir / "blob";
  writeFile(blob, "verified bytes");
  const std::string symlink = dir / "symlink.gguf", hardlink = dir / "hardlink.gguf";
  ASSERT_EQ(::symlink(blob.c_str(), symlink.c_str()), 0);
  writeVerifiedMark(symlink, digest);
  ASSERT_EQ(::link(blob.c_str(), hardlink.c_str()), 0);
  writeVerifiedMark(hardlink, digest);
  EXPECT_FALSE(hasAttribute(blob, "user.tavix.verified"));
  // Nor is a marked file trusted under another name.
  const std::string toOwn = dir / "to-own.gguf";
  ASSERT_EQ(::symlink(own.c_str(), toOwn.c_str()), 0);
  EXPECT_FALSE(hasVerifiedMark(toOwn, digest));
  ASSERT_EQ(::link(own.c_str(), (dir / "own-again.gguf").c_str()), 0);
  EXPECT_FALSE(hasVerifiedMark(own, digest));

  // Bytes written between the hash and the mark: the mark names the state
  // before them, so it holds for nothing.
  const std::string later = dir / "later.gguf";
  writeFile(later, "verified bytes");
  struct stat verifiedAs;
  ASSERT_EQ(::stat(later.c_str(), &verifiedAs), 0);
  writeFile(later, "changed bytes!");
  struct timespec times[2] = {{0, UTIME_OMIT}, {verifiedAs.st_mtim.tv_sec + 1, verifiedAs.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, later.c_str(), times, 0), 0);
  writeVerifiedMark(later, digest, verifiedAs);
  EXPECT_FALSE(hasVerifiedMark(later, digest));
}

}  // namespace
}  // namespace tavix::finalize
