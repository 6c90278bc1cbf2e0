#include "finalize/merge_mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "support/process.h"

namespace tavix::finalize {
namespace {

using testing::TempDir;
using testing::writeFile;

// A mark holds for the same shards and an unchanged file only.
TEST(MergeMark, ProvesTheSameMergeOnly) {
  TempDir dir;
  const std::string model = dir / "m.gguf";
  const std::vector<std::string> shards = {std::string(64, 'a'), std::string(64, 'b')};
  writeFile(model, "merged bytes");
  writeMergeMark(model, shards);
  if (::getxattr(model.c_str(), "user.tavix.merged-from", nullptr, 0) < 0)
    GTEST_SKIP() << "no extended attributes on this file system";
  EXPECT_TRUE(hasMergeMark(model, shards));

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
  EXPECT_LT(::getxattr((dir / "n.gguf").c_str(), "user.tavix.merged-from", nullptr, 0), 0);
  EXPECT_FALSE(hasMergeMark(dir / "missing.gguf", shards));
}

}  // namespace
}  // namespace tavix::finalize
