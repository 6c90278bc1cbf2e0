/*
 * Checks which of a quant's final files already hold the right bytes, so they need no fetching.
 * findInPlace takes one of three paths: a single file, a merged model judged by its merge mark, or
 * separate shards judged one by one. verifiedSize does the per-file check from cheap to costly:
 * size, then mark, then a full hash. The InPlace result feeds withoutShards, which cuts the quant
 * down to what is left.
 */
#include "cli/in_place.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "common/paths.h"
#include "console/format.h"
#include "download/sha256.h"
#include "finalize/verified_mark.h"

namespace tavix {
namespace {

// A file replaced by another differs in inode or device, and one rewritten in place normally in
// its modification time.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The size of a regular file at path whose bytes have the expected digest
// (and size, when the hub gave one); nothing otherwise. Its verified mark
// answers without reading it; a file without one is hashed and, when it
// matches and did not change meanwhile, marked for the next run.
std::optional<std::int64_t> verifiedSize(const std::string& path, const std::string& digest,
                                         std::optional<std::int64_t> expectedSize) {
  if (digest.empty()) return std::nullopt;
  struct stat before;
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if (expectedSize && before.st_size != *expectedSize) return std::nullopt;
  if (finalize::hasVerifiedMark(path, digest)) return before.st_size;
  auto actual = download::computeSHA256(path);
  if (!actual || *actual != digest) return std::nullopt;
  // A write during hashing could leave a digest that no longer describes the file, so nothing is
  // marked unless both stats agree.
  struct stat after;
  if (::stat(path.c_str(), &after) != 0 || !sameFile(before, after)) return std::nullopt;
  finalize::writeVerifiedMark(path, digest, before);
  return before.st_size;
}

void printSkip(const std::string& name, std::int64_t size, bool debugMode) {
  if (debugMode) {
    fmt::print("File {} already downloaded and verified ({}), skipping...\n", name, formatSize(size));
  } else {
    fmt::print("Skipping existing verified file: {}\n", name);
  }
  std::fflush(stdout);
}

std::optional<std::int64_t> listedSize(const FileSizes& listedSizes, const std::string& path) {
  auto found = listedSizes.find(path);
  return found == listedSizes.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace

InPlace findInPlace(const Quant& quant, const std::string& outputDir, const std::string& outputName, bool merging,
                    const FileHashes& fileHashes, const FileSizes& listedSizes, bool debugMode) {
  InPlace found;
  if (quant.Files.empty()) return found;
  const std::string finalPath = joinPath(outputDir, outputName);
  if (quant.Files.size() == 1) {
    const std::string& path = quant.Files.front();
    std::optional<std::int64_t> size = listedSize(listedSizes, path);
    // For a single file the total is that file's own size; 0 stands for unknown and leaves the
    // size unchecked.
    if (!size && quant.TotalSize > 0) size = quant.TotalSize;
    if (auto verified = verifiedSize(finalPath, digestOf(fileHashes, path), size)) {
      printSkip(outputName, *verified, debugMode);
      found.whole = true;
    }
    return found;
  }

  Quant sorted = quant;
  std::sort(sorted.Files.begin(), sorted.Files.end());
  if (merging) {
    struct stat st;
    // Only the mark vouches for a merged file; the stat shows that it still exists and supplies
    // the size to print.
    if (finalize::hasMergeMark(finalPath, finalize::mergeDigests(quant, fileHashes)) &&
        ::stat(finalPath.c_str(), &st) == 0) {
      printSkip(outputName, st.st_size, debugMode);
      found.whole = true;
    }
    return found;
  }
  for (const std::string& path : sorted.Files) {
    const std::string name = baseName(path);
    auto verified = verifiedSize(joinPath(outputDir, name), digestOf(fileHashes, path), listedSize(listedSizes, path));
    if (!verified) continue;
    printSkip(name, *verified, debugMode);
    found.shards.push_back(path);
    found.shardBytes += *verified;
  }
  // With two of three shards intact this stays false, and withoutShards can then reduce the quant
  // to the third.
  found.whole = found.shards.size() == sorted.Files.size();
  return found;
}

Quant withoutShards(const Quant& quant, const InPlace& inPlace) {
  Quant rest = quant;
  for (const std::string& path : inPlace.shards) std::erase(rest.Files, path);
  // Sizes that were unknown count as 0 in the total, so the shards found may add up to more than
  // it.
  rest.TotalSize = std::max<std::int64_t>(0, rest.TotalSize - inPlace.shardBytes);
  return rest;
}

}  // namespace tavix
