// The records that pass between subsystems and the few process-wide values
// that more than one subsystem reads or writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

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
  std::string Name;                // display name and base of the output name
  std::vector<std::string> Files;  // repository paths, never empty
  std::int64_t TotalSize = 0;      // sum of probed sizes
  ModelType Type;
  std::string Tag;
  std::string Prefix;
  std::string QuantType;  // upper-case quantisation label, or "-"
};

// Access token sent as a bearer header; set once before the first request.
inline std::string hfToken;
// Merge tool to run; empty when shards are to be kept unmerged.
inline std::string llamaSplitPath;
// Expected lower-case hex SHA-256 by repository path. Filled by the listing's
// lookups, read without a lock once the analysis has returned.
inline std::map<std::string, std::string> fileHashes;
// True exactly while a quant is being downloaded; read by the interrupt watcher.
inline std::atomic<std::uint32_t> downloadActive{0};
// Raised by the interrupt watcher on the first signal during a download; never reset.
inline std::atomic<std::uint32_t> cancelRequested{0};
inline bool debugMode = false;
// Temporary folder of the quant in progress, empty between quants.
inline std::string incompleteDir;
// Start and finished bytes of the quant in progress, for the overall figures.
inline std::chrono::steady_clock::time_point overallStart;
inline std::int64_t overallDownloaded = 0;

}  // namespace tavix
