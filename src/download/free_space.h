// Whether a quant can fit on the disk before any of it is fetched, so a full
// disk is told up front rather than hours into a download.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/records.h"
#include "common/result.h"

namespace tavix::download {

// Bytes available to this user by the file system's statvfs answer; nothing
// when it reports no size at all (no blocks: ramfs, which grows until memory
// runs out), so its free space says nothing about what fits.
std::optional<std::int64_t> availableBytes(const struct statvfs& st);

// Bytes available to this user on the file system holding path, or the
// error of statvfs, or "PATH reports no size" (availableBytes).
Result<std::int64_t> freeBytes(const std::string& path);

// The bytes that the file to be assembled at dest already holds on disk, and
// so needs no new room for: the blocks in use (not the length: a partial file
// written out of order has its full length long before its bytes) of dest
// and of its partial file beside its record. Whether the record lets the
// download continue the partial file does not matter here: the bytes it
// keeps are not fetched again, and a partial file it cannot continue is
// emptied first, which gives its blocks back. 0 for what is missing or not a
// regular file.
std::int64_t bytesHeld(const std::string& dest);

using FreeSpaceFn = std::function<Result<std::int64_t>(const std::string&)>;

// Compares what the quant still needs with the free space of downloadDir's
// file system: the bytes of its files not yet on disk there (bytesHeld) less sharedBytes (files that will share
// the storage of a copy already on this file system: reflinks), plus the
// quant's whole size again when the shards are merged, since shards and
// merged file exist together for a moment. Returns "not enough free space in
// <dir>: need <size>, <size> available" when it cannot fit. A free space that
// cannot be read, or that the file system does not report, is not an error:
// the download then finds out as it goes.
Status checkFreeSpace(const Quant& quant, const std::string& downloadDir, bool mergeFollows,
                      std::int64_t sharedBytes = 0, const FreeSpaceFn& freeSpace = freeBytes);

}  // namespace tavix::download
