// Opening a download's destination file safely.
#pragma once

#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace tavix::download {

// Creates the destination's folders and opens it read-write (created if
// missing, with extraFlags such as O_TRUNC), never through a symbolic link.
// Fails with the folder's error, "refusing to write through symlink: DEST",
// or "open DEST: reason".
Result<UniqueFd> openDestination(const std::string& dest, int extraFlags);

}  // namespace tavix::download
