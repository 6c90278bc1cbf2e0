// Fetching one repository file into the download folder: path checks, up to
// three attempts, a live progress line and SHA-256 verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "hub/http.h"

namespace tavix::download {

// Time as the transfer sees it. Production uses the monotonic clock and a real
// sleep; tests substitute a clock that never sleeps, so the 1 s and 2 s retry
// waits and the 200 ms progress interval keep their real values.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::steady_clock::duration duration) = 0;
};

// The monotonic clock and a blocking sleep.
Clock& systemClock();

// How often the progress line may be redrawn.
inline constexpr std::chrono::milliseconds progressInterval{200};

// Downloads repoID's file at path (a repository path) to downloadDir/path over
// client, printing retry and progress lines; quantTotal is the quant's size for
// the overall figures. Returns the bytes written, or: the refusal of an unsafe
// path or escaping destination (no request made), the request's own error when
// the URL does not parse, "download cancelled" when cancelRequested was seen
// (partial file left), or "download failed after 3 retries: <last error>".
Result<std::int64_t> downloadFileDirect(hub::HttpClient& client, const std::string& repoID,
                                        const std::string& path, const std::string& downloadDir,
                                        std::int64_t quantTotal, Clock& clock = systemClock());
// The same over the process-wide download client.
Result<std::int64_t> downloadFileDirect(const std::string& repoID, const std::string& path,
                                        const std::string& downloadDir, std::int64_t quantTotal);

// SHA-256 of the file at path as 64 lower-case hex characters, or the open or
// read error.
Result<std::string> computeSHA256(const std::string& path);

}  // namespace tavix::download
