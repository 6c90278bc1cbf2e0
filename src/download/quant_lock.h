// One run per quant folder: two runs filling the same partial files would
// overwrite each other's bytes.
#pragma once

#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace tavix::download {

// Takes an exclusive lock on a file inside the quant's download folder, held
// while the returned descriptor lives (the whole download and finalization).
// Fails at once, without waiting, with "another tavix is downloading this
// quant into <dir>" when another process holds it, or with the file system's
// error.
Result<UniqueFd> lockQuantFolder(const std::string& downloadDir);

}  // namespace tavix::download
