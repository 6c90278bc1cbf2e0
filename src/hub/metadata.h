// What the program learns about a repository before downloading: the file
// list with expected digests, and file sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/result.h"
#include "hub/http.h"
#include "hub/hub.h"
#include "hub/rate_limit.h"

namespace tavix::hub {

// Which listed paths the caller wants; an empty filter wants every one.
using PathFilter = std::function<bool(const std::string&)>;

// The repository's files with the digests its per-file lookups gave.
struct RepoListing {
  std::vector<HFFile> files;
  // From the lookups, and from the listing's LFS objects; a plain "lfs" text
  // of the listing never counts.
  FileHashes fileHashes;
  // Sizes the listing gave together with an LFS digest: such a file needs no
  // size probe.
  FileSizes listedSizes;
  // The commit the listing named (its "sha", when that is a commit id), or
  // "main"; the lookups asked for it, and every later file request should.
  std::string revision = "main";
};

// Lists the repository (asking for every file's size and LFS digest), drops
// unsafe paths with a warning (the first three, then a count) and the paths
// `wanted` refuses while the answer is read, and looks up, at the listed
// commit, the digest of every remaining file
// the listing gave none for, all lookups in flight at once; a listing in the
// form that carries blob ids gets no lookups (the hub has nothing to add).
// Answers that ask to wait (429, or 503 with Retry-After) are waited out
// (printing one line) and asked again, twice at most. Fails with the transport
// error, "HF API error: %s (%d)" (followed by a line of advice for the
// statuses hints.h knows one for), the JSON error, or when a request could not
// be sent for lack of descriptors or memory; any other failed lookup only
// leaves that file without a digest.
Result<RepoListing> fetchRepoFiles(HttpClient& client, const Hub& hub, const std::string& repoID,
                                   const Sleeper& sleep = sleepFor, const PathFilter& wanted = {});

// What a size probe learned: the size (0 when unknown) and, when a response
// of its redirect chain carried one, the file's SHA-256 (lower case).
struct SizeProbe {
  std::int64_t size = 0;
  std::string linkedDigest;
};

// HEAD probes for many files, all in flight at once; results in path order.
// A digest counts only from a response of the hub's own host or a subdomain.
// Waits out answers that ask to, as the listing does. Fails only when a probe
// could not be sent for lack of descriptors or memory.
Result<std::vector<SizeProbe>> probeFileSizes(HttpClient& client, const Hub& hub, const std::string& repoID,
                                              const std::vector<std::string>& paths, const Sleeper& sleep = sleepFor);

// Size of one file; 0 whenever it cannot be learned.
std::int64_t getFileSize(HttpClient& client, const Hub& hub, const std::string& repoID, const std::string& path,
                         const Sleeper& sleep = sleepFor);

}  // namespace tavix::hub
