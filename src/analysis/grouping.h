// Turns a repository into the list of quants the user chooses from.
#pragma once

#include <string>
#include <vector>

#include "cli/records.h"
#include "common/result.h"
#include "hub/http.h"

namespace tavix {

// Lists the repository, probes every candidate file's size (all at once),
// groups shards of one model into one quant and sorts by total size, smallest
// first. Fails only when the listing fails, with its error unchanged. An
// empty list means the repository has no GGUF or projector file.
Result<std::vector<Quant>> analyzeRepo(hub::HttpClient& client, const std::string& repoID);
Result<std::vector<Quant>> analyzeRepo(const std::string& repoID);

// True for a path that ends in ".gguf" or mentions "mmproj" (exact case).
bool isCandidate(const std::string& path);

}  // namespace tavix
