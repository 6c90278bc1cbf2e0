// What of a chosen quant is already in the output directory, intact, so a
// second run of the same command fetches nothing twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"

namespace tavix {

struct InPlace {
  bool whole = false;               // the model is in place: nothing to fetch or finalize
  std::vector<std::string> shards;  // kept shards already in place (repository paths)
  std::int64_t shardBytes = 0;      // their sizes together
};

// Looks at the quant's final name(s) in outputDir before anything is fetched
// and prints the verified-skip line for each file found intact: a single
// file, or each shard kept unmerged (merging false), whose size and SHA-256
// match the hub's; or a merged model that carries the mark of the very
// shards it would be merged from. A file whose verified mark names the hub's
// digest and still fits it (inode, size, time) is not read; any other is
// hashed and, when intact, marked. A file whose digest is unknown, or that
// cannot be read, is never taken as in place.
InPlace findInPlace(const Quant& quant, const std::string& outputDir, const std::string& outputName, bool merging,
                    const FileHashes& fileHashes, const FileSizes& listedSizes, bool debugMode);

// The quant without the shards already in place, their sizes taken off its
// total.
Quant withoutShards(const Quant& quant, const InPlace& inPlace);

}  // namespace tavix
