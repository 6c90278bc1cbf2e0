#include "analysis/grouping.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "analysis/classify.h"
#include "common/paths.h"
#include "common/text.h"
#include "hub/hub.h"
#include "hub/metadata.h"

namespace tavix {

bool isCandidate(const std::string& path) {
  return endsWith(path, ".gguf") || path.find("mmproj") != std::string::npos;
}

Result<std::vector<Quant>> analyzeRepo(hub::HttpClient& client, const std::string& repoID) {
  auto files = hub::fetchRepoFiles(client, repoID);
  if (!files) return files.error();

  const RE2 shardPattern(R"((.*)-(\d+)-of-(\d+)\.gguf$)");
  std::vector<std::string> candidates;
  for (const HFFile& f : *files) {
    if (isCandidate(f.Rfilename)) candidates.push_back(f.Rfilename);
  }
  fmt::print("Analyzing {} candidate files...\n", candidates.size());
  std::fflush(stdout);

  // Every probe is in flight at once, so a repository of hundreds of files
  // costs about one round trip.
  std::vector<hub::SizeProbe> probes = hub::probeFileSizes(client, repoID, candidates);

  std::map<std::string, Quant> byKey;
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
      q.Tag = c.Tag;
      q.Prefix = c.Prefix;
      q.QuantType = extractQuant(name);
    }
    q.Files.push_back(path);
    q.TotalSize += probes[i].size;
  }

  std::vector<Quant> quants;
  quants.reserve(byKey.size());
  for (auto& [key, q] : byKey) quants.push_back(std::move(q));
  std::sort(quants.begin(), quants.end(),
            [](const Quant& a, const Quant& b) { return a.TotalSize < b.TotalSize; });
  return quants;
}

Result<std::vector<Quant>> analyzeRepo(const std::string& repoID) {
  return analyzeRepo(hub::apiClient(), repoID);
}

}  // namespace tavix
