#include "analysis/grouping.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "analysis/classify.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/warnings.h"
#include "hub/hub.h"
#include "hub/metadata.h"

namespace tavix {

bool isCandidate(const std::string& path) {
  return endsWith(path, ".gguf") || path.find("mmproj") != std::string::npos;
}

Result<RepoAnalysis> analyzeRepo(hub::HttpClient& client, const hub::Hub& hub, const std::string& repoID,
                                 const hub::Sleeper& sleep) {
  // Files that can belong to no quant are not kept past the listing.
  auto listing = hub::fetchRepoFiles(client, hub, repoID, sleep, isCandidate);
  if (!listing) return listing.error();
  const hub::Hub pinned = hub.atRevision(listing->revision);
  FileHashes fileHashes = std::move(listing->fileHashes);
  FileSizes& listedSizes = listing->listedSizes;

  const RE2 shardPattern(R"((.*)-(\d+)-of-(\d+)\.gguf$)");
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  RepeatedWarning duplicates;
  for (const HFFile& f : listing->files) {
    if (!isCandidate(f.Rfilename)) continue;
    // A name listed twice would count as two shards of one quant.
    if (!seen.insert(f.Rfilename).second) {
      duplicates.add(
          fmt::format("Warning: skipping duplicate file name {}: listed more than once", quote(f.Rfilename)));
      continue;
    }
    candidates.push_back(f.Rfilename);
  }
  duplicates.print("Warning: skipped {} more duplicate file names\n");
  fmt::print("Analyzing {} candidate files...\n", candidates.size());
  std::fflush(stdout);

  // Every probe is in flight at once, so a repository of hundreds of files
  // costs about one round trip; a file whose size and digest the listing gave
  // needs none.
  std::vector<std::string> unsized;
  for (const std::string& path : candidates)
    if (!listedSizes.count(path)) unsized.push_back(path);
  auto probed = hub::probeFileSizes(client, pinned, repoID, unsized, sleep);
  if (!probed) return probed.error();
  std::vector<hub::SizeProbe> probes;
  probes.reserve(candidates.size());
  for (std::size_t i = 0, next = 0; i < candidates.size(); ++i) {
    auto listed = listedSizes.find(candidates[i]);
    probes.push_back(listed != listedSizes.end() ? hub::SizeProbe{listed->second, ""} : (*probed)[next++]);
  }

  std::map<std::string, Quant> byKey;
  FileSizes fileSizes;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    // The hub's own metadata answer wins; the digest seen while probing only
    // fills in for files it left without one.
    if (!probes[i].linkedDigest.empty() && !fileHashes.count(path)) {
      fileHashes[path] = probes[i].linkedDigest;
    }
    std::string base = baseName(path);
    std::string stem, key, name;
    if (RE2::PartialMatch(base, shardPattern, &stem)) {
      key = dirName(path) + "/" + stem;
      name = stem;
    } else {
      key = path;
      name = endsWith(base, ".gguf") ? base.substr(0, base.size() - 5) : base;
    }
    auto [it, created] = byKey.try_emplace(key);
    Quant& q = it->second;
    if (created) {
      FileClass c = classifyFile(path);
      q.Name = name;
      q.Type = c.Type;
      q.Prefix = c.Prefix;
      q.QuantType = extractQuant(name);
    }
    q.Files.push_back(path);
    fileSizes[path] = probes[i].size;
    q.TotalSize = saturatingAdd(q.TotalSize, probes[i].size);
  }

  RepoAnalysis analysis;
  analysis.quants.reserve(byKey.size());
  for (auto& [key, q] : byKey) analysis.quants.push_back(std::move(q));
  // Stable over the map's key order, so quants of equal size keep one order
  // from run to run and "the first of two" means the same quant each time.
  std::stable_sort(analysis.quants.begin(), analysis.quants.end(),
                   [](const Quant& a, const Quant& b) { return a.TotalSize < b.TotalSize; });
  analysis.fileHashes = std::move(fileHashes);
  analysis.listedSizes = std::move(listedSizes);
  analysis.fileSizes = std::move(fileSizes);
  analysis.revision = std::move(listing->revision);
  return analysis;
}

}  // namespace tavix
