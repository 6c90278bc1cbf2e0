// Turns a repository into the list of quants the user chooses from.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"
#include "common/result.h"
#include "hub/http.h"
#include "hub/hub.h"

namespace tavix {

// What the user chooses from, and what the downloads are verified against.
struct RepoAnalysis {
  std::vector<Quant> quants;  // by total size, smallest first
  FileHashes fileHashes;      // the lookups' digests, then those seen while probing
};

// Lists the repository, probes every candidate file's size (all at once),
// groups shards of one model into one quant and sorts by total size, smallest
// first. Fails only when the listing fails, with its error unchanged. No
// quants means the repository has no GGUF or projector file.
Result<RepoAnalysis> analyzeRepo(hub::HttpClient& client, const hub::Hub& hub, const std::string& repoID);

// True for a path that ends in ".gguf" or mentions "mmproj" (exact case).
bool isCandidate(const std::string& path);

}  // namespace tavix
