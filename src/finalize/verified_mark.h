// Notes on a model file in its final place saying what its bytes were checked
// against, so a later run can tell that the file is still that file and skip
// it without reading it again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"

namespace tavix::finalize {

// How much later than its mark's time a file may have changed and still be
// trusted: writing the mark changes the file itself, a little after the time
// it records (the time of a file's change comes from a clock that may lag
// the current time, or run by a tick at a time).
constexpr std::int64_t markClockSlackNs = 5'000'000;

// Records on the file at path (an extended attribute) that its bytes have the
// SHA-256 digest, together with the file's size, modification time and inode
// as they are now, and when the mark was written: a file changed in any way
// since (its change time later than that, beyond markClockSlackNs) is not
// trusted by it, since the modification time can be set back and the change
// time cannot. Call it only once the file has its final name and was
// verified: a copy to another file system is another inode and needs a mark of
// its own. Does nothing when the digest is unknown (empty), when the file is
// empty and the digest is not that of no bytes, or when the file system keeps
// no such attributes: the next run then hashes the file as it always has.
// Nothing is marked, nor later trusted, through a symbolic link or on a file
// with other names (hard links): those may belong to someone else.
void writeVerifiedMark(const std::string& path, const std::string& digest);
// The same for a file hashed while it was in state verifiedAs (from a stat
// taken before it was read): the mark records that state, so a write that
// came after the stat takes the mark back; a file whose change time is no
// longer verifiedAs's is not marked at all.
void writeVerifiedMark(const std::string& path, const std::string& digest, const struct stat& verifiedAs);

// True when the file at path carries a verified mark for this digest and is
// the same file, unchanged (same inode, size and modification time, and no
// change since the mark was written). False when anything is missing,
// unreadable or different, and for a mark without its time (an older
// tavix's).
bool hasVerifiedMark(const std::string& path, const std::string& digest);

// The same for a merged model: the mark names the shards' digests in merge
// order (mergeDigests). Nothing is written when a digest is unknown.
void writeMergeMark(const std::string& path, const std::vector<std::string>& shardDigests);
bool hasMergeMark(const std::string& path, const std::vector<std::string>& shardDigests);

// The digests of the quant's files in merge order (byte order of their
// paths); empty texts where unknown.
std::vector<std::string> mergeDigests(const Quant& quant, const FileHashes& fileHashes);

}  // namespace tavix::finalize
