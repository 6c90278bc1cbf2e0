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

// "op path: reason" and "op from to: reason" for the errno value.
Error sysError(const std::string& op, const std::string& path, int err);
Error sysError(const std::string& op, const std::string& from, const std::string& to, int err);

}  // namespace tavix
