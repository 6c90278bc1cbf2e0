// One attempt at a file in a single stream: one request without a range,
// written from byte 0 as it arrives, hashed on a second thread meanwhile.
#pragma once

#include <memory>

#include "download/attempt.h"

namespace tavix::download {

// The attempt for small files, and for a large one whose server does not
// give it in pieces. The destination is created or truncated; a progress
// record beside it is removed first, as the bytes it describes are about to
// go. Done with the byte count; Retry after a failed request, a short or
// overlong body (nothing is written past the known size, or past the
// announced length of an uncompressed answer) or a digest mismatch (file
// deleted); Stop for "download cancelled", a full disk, or a URL that cannot
// be sent.
std::unique_ptr<Attempt> makeStreamAttempt(const DownloadContext& context, const FileJob& file,
                                           const QuantProgress& quant);

}  // namespace tavix::download
