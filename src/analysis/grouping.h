// Turns a repository into the list of quants the user chooses from.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"
#include "common/result.h"
#include "hub/http.h"
#include "hub/hub.h"
#include "hub/rate_limit.h"

namespace tavix {

// What the user chooses from, and what the downloads are verified against.
struct RepoAnalysis {
  std::vector<Quant> quants;  // by total size, smallest first
  FileHashes fileHashes;      // the listing's and lookups' digests, then those seen while probing
  FileSizes listedSizes;      // sizes the listing gave with a digest: never probed
  FileSizes fileSizes;        // every quant file's size as listed or probed; 0 when unknown
  std::string revision;       // the commit the listing named, or "main"
};

// Lists the repository, probes (at the commit the listing named) the size of every candidate file the listing
// gave no size and digest for (all at once), groups shards of one model into
// one quant and sorts by total size, smallest first. Fails when the listing
// fails, with its error unchanged, or when probes could not be sent for lack
// of descriptors or memory. No quants means the repository has no GGUF or
// projector file.
Result<RepoAnalysis> analyzeRepo(hub::HttpClient& client, const hub::Hub& hub, const std::string& repoID,
                                 const hub::Sleeper& sleep = hub::sleepFor);

// True for a path that ends in ".gguf" or mentions "mmproj" (exact case).
bool isCandidate(const std::string& path);

}  // namespace tavix
