// Fetching one repository file into the download folder: path checks, up to
// three attempts, a live progress line and SHA-256 verification.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "download/context.h"

namespace tavix::download {

// Downloads repoID's file at path (a repository path) to downloadDir/path,
// printing retry and progress lines, and verifies it against expectedDigest
// (lower-case hex; empty when unknown). knownSize is the size the listing or
// the probe gave (0: unknown): a file of at least context.largeFrom bytes is
// fetched in pieces over several connections, and no attempt writes more
// than knownSize bytes; an attempt that brings fewer bytes than that, or than
// the response announced, fails as "incomplete download: got N of M bytes".
// Returns the bytes written, or: the refusal of an unsafe path or escaping
// destination (no request made), the request's own error when the URL does
// not parse, "download cancelled" when a cancel was requested (partial file
// left), the write error when the disk is full (partial file left, no
// retry), or "download failed after 3 retries: <last error>".
Result<std::int64_t> downloadFileDirect(const DownloadContext& context, const std::string& repoID,
                                        const std::string& path, const std::string& downloadDir,
                                        const std::string& expectedDigest, std::int64_t knownSize,
                                        const QuantProgress& quant);

}  // namespace tavix::download
