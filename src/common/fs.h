// File-system operations whose failures read "operation path: reason".
#pragma once

#include <string>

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

// "op path: reason" and "op from to: reason" for the errno value.
Error sysError(const std::string& op, const std::string& path, int err);
Error sysError(const std::string& op, const std::string& from, const std::string& to, int err);

}  // namespace tavix
