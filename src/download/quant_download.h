// Bringing every file of one quant into its download folder, skipping files
// that are already there and intact.
#pragma once

#include <string>

#include "common/records.h"
#include "common/result.h"
#include "download/transfer.h"

namespace tavix::download {

// Sorts quant.Files byte-wise in place, then for each file: probes its size on
// the api client (unless listedSizes holds it), skips it when a local copy of that size is present (and
// matches its digest in fileHashes, if any), otherwise takes it from the hub's
// shared cache at hubCache (empty: never) when a blob there verifies, or else
// fetches it, and prints the overall line. The download is marked active for
// the whole call. Returns "download cancelled" when a cancel is seen before a
// file or during a reuse, the out-of-space error of a reuse, or the first
// error of downloadFileDirect unchanged.
Status downloadQuant(const DownloadContext& context, Quant& quant, const std::string& repoID,
                     const std::string& downloadDir, const FileHashes& fileHashes, const FileSizes& listedSizes = {},
                     const std::string& hubCache = {});

}  // namespace tavix::download
