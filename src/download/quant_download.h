// Bringing every file of one quant into its download folder, skipping files
// that are already there and intact.
#pragma once

#include <string>

#include "cli/records.h"
#include "common/result.h"
#include "download/transfer.h"
#include "hub/http.h"

namespace tavix::download {

// Sorts quant.Files byte-wise in place, then for each file: probes its size on
// api, skips it when a local copy of that size is present (and matches the
// known digest, if any), otherwise fetches it on download and prints the
// overall line. downloadActive is raised for the whole call. Returns
// "download cancelled" when cancelRequested is seen before a file, or the
// first error of downloadFileDirect unchanged.
Status downloadQuant(Quant& quant, const std::string& repoID, const std::string& downloadDir,
                     hub::HttpClient& api, hub::HttpClient& download, Clock& clock = systemClock());
// The same over the process-wide clients.
Status downloadQuant(Quant& quant, const std::string& repoID, const std::string& downloadDir);

}  // namespace tavix::download
