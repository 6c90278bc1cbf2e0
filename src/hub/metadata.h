// What the program learns about a repository before downloading: the file
// list with expected digests, and file sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/result.h"
#include "hub/http.h"
#include "hub/hub.h"

namespace tavix::hub {

// The repository's files with the digests its per-file lookups gave.
struct RepoListing {
  std::vector<HFFile> files;
  FileHashes fileHashes;  // only from the lookups, never from the listing itself
};

// Lists the repository, drops unsafe paths with a warning and looks up every
// remaining file's digest, all lookups in flight at once. Fails with the
// transport error, "HF API error: %s (%d)" or the JSON error; a failed lookup
// only leaves that file without a digest.
Result<RepoListing> fetchRepoFiles(HttpClient& client, const Hub& hub, const std::string& repoID);

// What a size probe learned: the size (0 when unknown) and, when a response
// of its redirect chain carried one, the file's SHA-256 (lower case).
struct SizeProbe {
  std::int64_t size = 0;
  std::string linkedDigest;
};

// HEAD probes for many files, all in flight at once; results in path order.
std::vector<SizeProbe> probeFileSizes(HttpClient& client, const Hub& hub, const std::string& repoID,
                                      const std::vector<std::string>& paths);

// Size of one file; 0 whenever it cannot be learned.
std::int64_t getFileSize(HttpClient& client, const Hub& hub, const std::string& repoID, const std::string& path);

}  // namespace tavix::hub
