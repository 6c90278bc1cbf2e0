// The records that pass between subsystems.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavix {

// One file of a remote repository, as the listing describes it.
struct HFFile {
  std::string Rfilename;  // repository-relative path, "/"-separated
  std::int64_t Size = 0;  // as listed; sizes shown come from the size probe
  std::string SHA256;     // expected digest as lower-case hex, empty if unknown
};

// Kind of model a quant belongs to: one of the six values below. Kept as text
// because the table shows unknown values unchanged.
using ModelType = std::string;

namespace modelType {
inline const ModelType standard = "standard";
inline const ModelType mmproj = "mmproj";
inline const ModelType mtp = "mtp";
inline const ModelType dspark = "dspark";
inline const ModelType dflash = "dflash";
inline const ModelType draft = "draft";
}  // namespace modelType

// One downloadable model variant: a single file, a set of shards or a
// projector file.
struct Quant {
  // Every member has an initializer, so a designated list may name only some.
  std::string Name{};                // display name and base of the output name
  std::vector<std::string> Files{};  // repository paths, never empty
  std::int64_t TotalSize = 0;        // sum of probed sizes
  ModelType Type{};
  std::string Prefix{};
  std::string QuantType{};  // upper-case quantisation label, or "-"
};

// Expected lower-case hex SHA-256 by repository path, as the analysis found
// it; a file without an entry is downloaded unverified.
using FileHashes = std::map<std::string, std::string>;

// The expected digest of a repository path; empty when none is known.
inline std::string digestOf(const FileHashes& fileHashes, const std::string& path) {
  auto found = fileHashes.find(path);
  return found == fileHashes.end() ? std::string() : found->second;
}

// Size in bytes by repository path, where the hub vouched for it.
using FileSizes = std::map<std::string, std::int64_t>;

// total + size for sizes that came from a server: an absurd size holds the
// sum at the largest value instead of wrapping it around to a small or
// negative one (which would make a quant of huge files seem to fit). A
// negative size adds nothing.
inline std::int64_t saturatingAdd(std::int64_t total, std::int64_t size) {
  if (size <= 0) return total;
  if (total > std::numeric_limits<std::int64_t>::max() - size) return std::numeric_limits<std::int64_t>::max();
  return total + size;
}

}  // namespace tavix
