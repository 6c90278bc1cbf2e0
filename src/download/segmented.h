// Large files: several connections at once, each fetching pieces of the file
// by byte range into their place in one destination file, hashed in order as
// the complete prefix grows, and continued after a failure or a new run from
// the progress record kept beside the partial file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "download/transfer.h"
#include "hub/http.h"

namespace tavix::download {

// TAVIX_CONNECTIONS's value (nothing when unset) read as a whole number from
// 1 to 16, or the default (4) when it is unset or empty. Fails with a message
// naming the value otherwise.
Result<int> connectionSetting(const std::optional<std::string>& value);

// How one attempt at a file ended: done, worth another attempt, or not.
struct AttemptOutcome {
  enum class Next { Done, Retry, Stop };
  Next next = Next::Retry;
  std::string error;                              // when not done
  std::int64_t written = 0;                       // the file's size when done
  std::optional<std::chrono::seconds> hubWait{};  // how long the hub asked to wait
};

struct LargeFile {
  const std::string& path;      // repository path, for the progress line
  const std::string& dest;      // destination on disk
  const hub::Request& request;  // GET of the file at the hub, token included
  const std::string& digest;    // expected lower-case hex SHA-256; empty when unknown
  std::int64_t size = 0;        // size from the listing or probe, > 0
};

// One attempt at a large file. Continues from the progress record when it
// belongs to the same size and digest (or strong ETag); otherwise starts from
// zero. Retry after a failure (what is complete stays, with its record), or a
// digest mismatch (file and record deleted); Stop for "download cancelled",
// a full disk (record kept), or a request that cannot be built.
AttemptOutcome segmentedAttempt(const DownloadContext& context, const LargeFile& file, const QuantProgress& quant);

}  // namespace tavix::download
