// Opening a download's destination file safely.
#pragma once

#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace tavix::download {

// Creates the destination's folders and opens it read-write (created if
// missing, with extraFlags such as O_TRUNC), never through a symbolic link:
// not at the file, and not at any folder from the quant folder (the first
// element named like one) down. Fails with the folder's error, "refusing to
// follow symbolic link FOLDER", "refusing to write through symlink: DEST", or
// "open DEST: reason".
Result<UniqueFd> openDestination(const std::string& dest, int extraFlags);

// The destination's folder, made and opened as openDestination does, for work
// on the names in it (openat, renameat) that never leaves it.
Result<UniqueFd> openDestinationFolder(const std::string& dir);

}  // namespace tavix::download
