// A note on a merged model saying which shards it was merged from, so a later
// run can tell that the file in place is that very merge and skip it.
#pragma once

#include <string>
#include <vector>

namespace tavix::finalize {

// Records on the file at path (an extended attribute) the shards' digests in
// merge order together with the file's own size and modification time. Does
// nothing when a digest is unknown (empty) or the file system keeps no such
// attributes: the next run then downloads as it always has.
void writeMergeMark(const std::string& path, const std::vector<std::string>& shardDigests);

// True when the file at path carries a mark for exactly these shard digests
// and has not been changed since (same size and modification time). False
// when anything is missing, unreadable or different.
bool hasMergeMark(const std::string& path, const std::vector<std::string>& shardDigests);

}  // namespace tavix::finalize
