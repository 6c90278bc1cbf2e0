// One attempt at a large file over several connections: byte ranges written
// at their place in one destination file, hashed in order as the complete
// prefix grows, and continued after a failure or in a later run from the
// progress record kept beside the partial file.
#pragma once

#include <memory>

#include "download/attempt.h"

namespace tavix::download {

// The attempt for a file of known size (> 0). It continues from the progress
// record when the record belongs to the same size and digest (or strong
// ETag) and to the partial file as it stands; otherwise it starts from zero.
// Retry after a failure (what is complete stays, with its record), a digest
// mismatch (file and record deleted) or an answer from another version of
// the file (started again from zero); Stop for "download cancelled", a full
// disk (record kept), or a request that cannot be built; Stream when neither
// a digest nor a strong ETag ties the pieces to one version of the file.
std::unique_ptr<Attempt> makePiecesAttempt(const DownloadContext& context, const FileJob& file,
                                           const QuantProgress& quant);

}  // namespace tavix::download
