// One run per quant folder: two runs filling the same partial files would
// overwrite each other's bytes.
#pragma once

#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace tavix::download {

// Takes an exclusive lock on a file inside the quant's download folder, held
// while the returned descriptor lives (the whole download and finalization).
// The folder and the file are opened without following a symbolic link.
// Fails at once, without waiting, with "another tavix is downloading this
// quant into <dir>" when another process holds it, with "refusing to follow
// symbolic link <path>", or with the file system's error.
Result<UniqueFd> lockQuantFolder(const std::string& downloadDir);

// Deletes the quant's download folder when nothing was downloaded into it: it
// holds only the lock file, progress records of no bytes, or nothing, and no
// other run holds its lock (a folder left by a killed run or by a run that
// stopped before its first byte). `held` is this run's own lock on it, if it
// has one; it is released either way. Nothing is followed through a symbolic
// link; a folder that holds anything else, or a failure on the way, keeps it.
// Returns whether the folder is gone.
bool removeUnusedQuantFolder(const std::string& downloadDir, UniqueFd held = {});

}  // namespace tavix::download
