// One attempt at one file, driven by one loop on the caller's thread: every
// connection of the file is an exchange of one hub::TransferLoop, whose
// callbacks hand their events (head, bytes, end) to the loop; the loop alone
// owns the file's state (the piece scheduler, the resolver, the version the
// bytes belong to, the failure count, the stop reason, the record and the
// progress line), writes the bytes, and feeds the digest's thread.
#pragma once

#include <memory>

#include "download/attempt.h"

namespace tavix::download {

enum class Way {
  // One request without a range, written from byte 0 under the file's own
  // name as it arrives: small files, and a large one whose server does not
  // give it in pieces. A progress record (and a partial file) of an earlier
  // attempt in pieces is removed first.
  Stream,
  // Byte ranges over several connections, written at their place in a
  // partial file of its own name (partialPath) beside a progress record, and
  // renamed to the file's name only once complete and verified. Continues
  // from the record when it belongs to the same size and digest (or strong
  // ETag) and to the partial file as it stands (a record beside a partial
  // file under the file's own name, as earlier versions left it, is taken up
  // too); otherwise starts from zero.
  Pieces,
};

// Done with the byte count; Retry after a failure (in pieces, what is
// complete stays with its record), a short or overlong body, a digest
// mismatch (file and record deleted), an answer from another version of the
// file, "out of memory", or failures without progress; Stop for "download
// cancelled", a full disk (record kept), or a URL that cannot be sent; Stream
// when neither a digest nor a strong ETag ties the pieces to one version.
std::unique_ptr<Attempt> makeFileAttempt(const DownloadContext& context, const FileJob& file,
                                         const QuantProgress& quant, Way way);

}  // namespace tavix::download
