// Fetching one repository file into the download folder: path checks, up to
// three attempts, a live progress line and SHA-256 verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "hub/http.h"
#include "hub/hub.h"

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

// Files of at least this size are fetched over several connections and
// continued after an interruption; smaller ones in one stream, from the start.
inline constexpr std::int64_t largeFileSize = std::int64_t{128} << 20;
// Large files are handed out in pieces of this size, so a slow connection
// holds back at most one piece at the end.
inline constexpr std::int64_t defaultPieceSize = std::int64_t{32} << 20;
inline constexpr int defaultConnections = 4;

// What every download of a run shares: the hub and its two clients, the
// cancel request, the clock and the debug switch.
struct DownloadContext {
  hub::HttpClient& api;        // size probes
  hub::HttpClient& transfers;  // file bodies; called from several threads for large files
  const hub::Hub& hub;
  Cancellation& cancel;
  Clock& clock = systemClock();
  bool debugMode = false;
  int connections = defaultConnections;  // per large file
  std::int64_t largeFrom = largeFileSize;
  std::int64_t pieceSize = defaultPieceSize;
};

// The quant's figures that each file's progress line shows.
struct QuantProgress {
  std::int64_t total = 0;       // the quant's size; 0 when unknown
  std::int64_t downloaded = 0;  // bytes of the files finished or skipped so far
  std::chrono::steady_clock::time_point start;
};

// Downloads repoID's file at path (a repository path) to downloadDir/path,
// printing retry and progress lines, and verifies it against expectedDigest
// (lower-case hex; empty when unknown). knownSize is the size the listing or
// the probe gave (0: unknown); an attempt that brings fewer bytes than that, or
// than the response announced, fails as "incomplete download: got N of M
// bytes". Returns the bytes written, or: the refusal of an unsafe path or
// escaping destination (no request made), the request's own error when the
// URL does not parse, "download cancelled" when a cancel was requested
// (partial file left), the write error when the disk is full (partial file
// left, no retry), or "download failed after 3 retries: <last error>".
Result<std::int64_t> downloadFileDirect(const DownloadContext& context, const std::string& repoID,
                                        const std::string& path, const std::string& downloadDir,
                                        const std::string& expectedDigest, std::int64_t knownSize,
                                        const QuantProgress& quant);

// True for the write errors that mean the disk (or the quota, or the file
// size limit) is full: ENOSPC, EDQUOT, EFBIG.
bool isOutOfSpace(int error);

}  // namespace tavix::download
