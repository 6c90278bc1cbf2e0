// One attempt at one file: the interface the retry loop of downloadFileDirect
// drives, with one implementation per way of fetching (one stream, or pieces
// over several connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "download/context.h"
#include "download/policy.h"
#include "hub/http.h"

namespace tavix::download {

// The file an attempt fetches.
struct FileJob {
  const std::string& path;      // repository path, for the progress line
  const std::string& dest;      // destination on disk
  const hub::Request& request;  // GET of the file at the hub, token included
  const std::string& digest;    // expected lower-case hex SHA-256; empty when unknown
  std::int64_t size = 0;        // size from the listing or the probe; 0 when unknown
  bool firstAttempt = true;     // the first attempt of this call says what it continues
  // What ends the download, across its attempts; an attempt without one
  // decides with a policy of its own.
  FilePolicy* policy = nullptr;
};

// How one attempt ended and what the retry loop does next.
struct AttemptOutcome {
  enum class Next {
    Done,    // the file is complete (and verified when a digest is known)
    Retry,   // worth another attempt, after the usual wait or hubWait
    Stop,    // no further attempt: cancel, full disk, a request that cannot be built
    Stream,  // fetch this file in one stream from byte 0 instead, at once
  };
  Next next = Next::Retry;
  std::string error;                                // when not done
  std::int64_t written = 0;                         // the file's size when done
  std::optional<std::chrono::seconds> hubWait{};    // how long the hub asked to wait
  bool progressed = false;                          // more of the file is kept than before it
  ExchangeEnd cause = ExchangeEnd::NetworkFailure;  // the kind of failure that ended it
  bool localFailure = false;                        // a sync, rename or write on this machine failed
  bool fileChanged = false;                         // answers came from another version of the file
};

// What ends a download of this file, as the run's settings say.
inline PolicySettings filePolicySettings(const DownloadContext& context, bool pieces, std::int64_t size) {
  return PolicySettings{.patience = context.patience,
                        .pieces = pieces,
                        .size = size,
                        .requestsPerSecond = context.tuning.requestsPerSecond,
                        .burst = context.tuning.requestsPerSecond};
}

class Attempt {
 public:
  virtual ~Attempt() = default;
  // Runs the attempt to its end; prints progress lines meanwhile.
  virtual AttemptOutcome run() = 0;
};

}  // namespace tavix::download
