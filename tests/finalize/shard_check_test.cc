// Shards checked as one model before a merge, and the merged file after it.
#include "finalize/shard_check.h"

#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/process.h"

namespace tavix::finalize {
namespace {

using testing::sampleModel;
using testing::TempDir;
using testing::writeFile;

// Shard K of 3 holding two tensors of its own.
std::string shard(int k, int count = 3, std::int32_t tensors = 6) {
  // split.no counts from zero, so shard(2) carries split.no 1 and the tensors s2.0.weight and
  // s2.1.weight. The last argument is the total for the whole set (3 shards of 2 tensors make 6),
  // not the number in this file. Putting k in the prefix keeps tensor names from clashing between
  // shards.
  return sampleModel(2, "s" + std::to_string(k), k - 1, count, tensors);
}

TEST(ShardCheck, ASetThatIsNotOneModelIsNamedByItsFirstShardAtFault) {
  // Ten bytes off the end leave the header whole: only s2.1.weight, whose 32 bytes begin at offset
  // 32, no longer fits in the file.
  const std::string cut = shard(2).substr(0, shard(2).size() - 10);
  // Tensor names of shard 1 under the split.no of shard 2. The split keys are right for second
  // place, so the repeated name is the only fault left to find.
  const std::string sameTensors = sampleModel(2, "s1", 1, 3, 6);
  struct Case {
    const char* name;
    std::vector<std::string> shards;
    std::string error;  // empty: the set is fine
  } cases[] = {
      {"one model", {shard(1), shard(2), shard(3)}, ""},
      {"two shards swapped",
       {shard(2), shard(1), shard(3)},
       "shard 1 of 3 (m-00001-of-00003.gguf): split.no is 1, not 0"},
      {"a shard of another split",
       {shard(1), shard(2, 4), shard(3)},
       "shard 2 of 3 (m-00002-of-00003.gguf): split.count is 4, not 3"},
      {"a shard cut short",
       {shard(1), cut, shard(3)},
       "shard 2 of 3 (m-00002-of-00003.gguf): tensor \"s2.1.weight\"'s 32 bytes at offset 32 run past the end of the "
       "file (" +
           std::to_string(cut.size()) + " bytes) (at byte 230)"},
      {"a wrong tensor count",
       {shard(1, 3, 7), shard(2, 3, 7), shard(3, 3, 7)},
       "shard 1 of 3 (m-00001-of-00003.gguf): split.tensors.count is 7, but the shards hold 6 tensors"},
      {"a tensor in two shards",
       {shard(1), sameTensors, shard(3)},
       "shard 2 of 3 (m-00002-of-00003.gguf): tensor \"s1.0.weight\" is also in shard 1"},
      {"a shard that is no GGUF",
       {shard(1), std::string(500, 'x'), shard(3)},
       "shard 2 of 3 (m-00002-of-00003.gguf): the file does not begin with \"GGUF\" (at byte 0)"},
      {"no split keys",
       {sampleModel(2, "a"), sampleModel(2, "b"), sampleModel(2, "c")},
       "shard 1 of 3 (m-00001-of-00003.gguf): split.count is missing, not 3"},
      {"a shard missing", {shard(1), shard(2)}, "shard 1 of 3 (m-00001-of-00003.gguf): the set holds 2 shards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.shards.size(); ++i) {
      // The total in the name stays 3 whatever the case holds, so the case with two shards is a
      // set whose names promise one more. The fixed zeros give five digits only up to nine shards.
      paths.push_back(dir / ("m-0000" + std::to_string(i + 1) + "-of-00003.gguf"));
      writeFile(paths.back(), c.shards[i]);
    }
    auto set = checkShardSet(paths);
    if (c.error.empty()) {
      ASSERT_TRUE(set.ok()) << set.error().message;
      EXPECT_TRUE(set->gguf);
      EXPECT_EQ(set->tensors, 6u);
    } else {
      ASSERT_FALSE(set.ok());
      // Only the beginning is compared, so a case may leave out the tail of a message. A message
      // shorter than the expected text still fails, and the whole of it is printed.
      EXPECT_EQ(set.error().message.substr(0, c.error.size()), c.error) << set.error().message;
    }
  }
}

TEST(ShardCheck, ShardsThatAreNoGgufAreLeftAlone) {
  TempDir dir;
  writeFile(dir / "m-00001-of-00002.gguf", "one");
  writeFile(dir / "m-00002-of-00002.gguf", "two");
  auto set = checkShardSet({dir / "m-00001-of-00002.gguf", dir / "m-00002-of-00002.gguf"});
  ASSERT_TRUE(set.ok());
  // A set with no GGUF in it is accepted with gguf false, whereas one such shard among GGUF ones
  // is a fault in the table above.
  EXPECT_FALSE(set->gguf);
  writeFile(dir / "merged.gguf", "onetwo");
  // With gguf false the merged bytes are not held to the format; the same "onetwo" is refused in
  // the next test, where gguf is true.
  EXPECT_TRUE(checkMergedModel(dir / "merged.gguf", *set).ok());
}

TEST(ShardCheck, TheMergedFileMustHoldTheShardsTensors) {
  TempDir dir;
  // Built by hand instead of by checkShardSet, so the merged file is judged against a GGUF set of
  // 3 tensors without any shards on disk.
  const ShardSet set{true, 3};
  const std::string whole = sampleModel(3);
  struct {
    const char* name;
    std::string bytes, error;
  } cases[] = {
      {"complete", whole, ""},
      {"cut short", whole.substr(0, whole.size() - 1),
       "the merged file is not a valid GGUF: tensor \"blk.2.weight\"'s"},
      {"a tensor short", sampleModel(2), "the merged file is not a valid GGUF: it holds 2 tensors, the shards 3"},
      {"not GGUF at all", "onetwo", "the merged file is not a valid GGUF: the file does not begin with \"GGUF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same path. The two-tensor file is a valid GGUF in itself, so only
    // the comparison with the set's count can refuse it.
    writeFile(dir / "merged.gguf", c.bytes);
    Status merged = checkMergedModel(dir / "merged.gguf", set);
    if (c.error.empty()) {
      EXPECT_TRUE(merged.ok()) << merged.error().message;
    } else {
      ASSERT_FALSE(merged.ok());
      EXPECT_EQ(merged.error().message.substr(0, c.error.size()), c.error) << merged.error().message;
    }
  }
}

}  // namespace
}  // namespace tavix::finalize
