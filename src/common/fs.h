// File-system operations whose failures read "operation path: reason".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavix {

// Creates the directory and every missing parent with the mode (less the
// umask). An existing directory is fine.
Status makeDirs(const std::string& path, unsigned mode = 0755);

// Deletes the path and everything below it; a missing path is fine.
Status removeAll(const std::string& path);

// Flushes the directory's entries to stable storage, so a file just renamed
// into it keeps that name after a power cut. A file system that cannot sync a
// directory at all (EINVAL, EROFS) leaves nothing to do. Fails with
// "open <path>: reason" or "sync <path>: reason".
Status syncDirectory(const std::string& path);

// Handles one chunk of a file's bytes; an error stops the walk and is passed on.
using ChunkFn = std::function<Status(std::string_view chunk)>;

// Reads fd from its current offset to its end in chunks of 1 MiB (large
// enough to keep near the disk's speed, without holding the file) and hands
// each to onChunk. Returns the first error: "read <path>: reason" or
// onChunk's own, unchanged.
Status forEachChunk(int fd, const std::string& path, const ChunkFn& onChunk);

// Makes the file open as out share the bytes of the file open as in (a
// reflink, FICLONE): no byte is copied and no space used until either file
// is written. False when the file systems cannot (another file system, or
// one without shared extents); out is then unchanged.
bool cloneFile(int in, int out);

// "op path: reason" and "op from to: reason" for the errno value.
Error sysError(const std::string& op, const std::string& path, int err);
Error sysError(const std::string& op, const std::string& from, const std::string& to, int err);

}  // namespace tavix
