// Shards checked as one set before they are merged, and the merged file
// after it: a merge tool takes the shard count from the first shard and the
// other names from it, so a set with a shard of another split, a shard cut
// short or a wrong tensor count would be merged into a model that loads with
// the wrong weights or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavix::finalize {

// What a set of shards holds.
struct ShardSet {
  bool gguf = false;          // false: no shard begins with "GGUF"; nothing was checked
  std::uint64_t tensors = 0;  // the shards' tensors together
};

// Checks the shards at `paths` (in shard order, named "...-0000K-of-0000N.gguf")
// as one model: each a valid GGUF, split.count equal to N in all, split.no
// equal to K - 1, the tensor counts adding up to split.tensors.count and no
// tensor name in two shards. A set in which no shard begins with "GGUF" is
// not checked. Fails with "shard K of N (NAME): REASON" for the first shard
// at fault.
Result<ShardSet> checkShardSet(const std::vector<std::string>& paths);

// Checks the merged file at path: a valid GGUF holding the shards' tensors.
// Fails with "the merged file is not a valid GGUF: REASON".
Status checkMergedModel(const std::string& path, const ShardSet& shards);

}  // namespace tavix::finalize
