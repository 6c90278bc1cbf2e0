// File-system operations whose failures read "operation path: reason".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace tavix {

// Creates the directory and every missing parent with the mode (less the
// umask). An existing directory is fine.
Status makeDirs(const std::string& path, unsigned mode = 0755);

// What openDirBeneath does about an element that does not exist.
enum class Missing { Fail, Create };

// Opens the directory `relative` below the directory `base`, one element at a
// time and never through a symbolic link; `base` itself is opened as given
// (the caller's own path, links and all), and an empty `relative` opens it.
// With Missing::Create an element that does not exist is made (mode 0755).
// Fails with "refusing to follow symbolic link PATH" for the first link met
// (PATH: base joined with the elements so far), or "mkdir PATH: reason" /
// "open PATH: reason".
Result<UniqueFd> openDirBeneath(const std::string& base, std::string_view relative, Missing missing);

// Creates the directory as makeDirs does, except that its last element is
// never a symbolic link: one in its place fails as openDirBeneath does.
Status makeOwnDir(const std::string& path);

// Fails with "refusing to follow symbolic link PATH" for the first symbolic
// link at or below dir (dir itself included), none of them followed; a
// missing dir is fine. A folder that cannot be read fails with "open PATH:
// reason".
Status refuseLinksBelow(const std::string& dir);

// The names in the directory open at dirFd, "." and ".." left out, in no
// particular order. Fails with "read PATH: reason" (shown names the folder).
Result<std::vector<std::string>> listDir(int dirFd, const std::string& shown);

// Deletes the path and everything below it; a missing path is fine. A
// symbolic link, at the path or anywhere below it, is deleted itself and
// never followed, so nothing outside the path is touched. Fails with "remove
// PATH: reason" for the first entry that could not be deleted.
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

// Whether cloneFile(in, out) would work for a file of size bytes, found by
// cloning a little of it into out (a scratch file) instead of all of it.
bool canClone(int in, int out, std::int64_t size);

// "op path: reason" and "op from to: reason" for the errno value.
Error sysError(const std::string& op, const std::string& path, int err);
Error sysError(const std::string& op, const std::string& from, const std::string& to, int err);

}  // namespace tavix
