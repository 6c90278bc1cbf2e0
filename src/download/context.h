// What every download of a run shares: the hub and its clients, the cancel
// request, the clock, the debug switch, how large files are fetched and what
// stands on the terminal's last row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "console/progress.h"
#include "hub/http.h"
#include "hub/hub.h"

namespace tavix::download {

// Time as the download sees it. Production uses the monotonic clock and a
// real wait; tests substitute a clock that never sleeps, so the 1 s and 2 s
// retry waits and the 200 ms progress interval keep their real values.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits for the duration, or less when a cancel is requested meanwhile.
  // Returns false when the wait ended for a cancel.
  virtual bool sleep(std::chrono::steady_clock::duration duration, Cancellation& cancel) = 0;
};

// The monotonic clock and a wait that a cancel ends.
Clock& systemClock();

// How often the progress line may be redrawn.
inline constexpr std::chrono::milliseconds progressInterval{200};
// How often a progress line for a log is written while bytes arrive.
inline constexpr std::chrono::seconds logProgressInterval{10};

// Files of at least this size are fetched over several connections and
// continued after an interruption; smaller ones in one stream, from the start.
inline constexpr std::int64_t largeFileSize = std::int64_t{128} << 20;
// Large files are handed out in pieces of this size.
inline constexpr std::int64_t defaultPieceSize = std::int64_t{32} << 20;
// The connections a large file may use at most.
inline constexpr int maxConnections = 16;
// How long a large file may keep less than 1 MiB before it is given up.
inline constexpr std::chrono::seconds defaultPatience{600};
// The connection setting that lets each file find its own count.
inline constexpr int adaptConnections = 0;

// How the pieces of a large file are handed out and when the connections are
// changed. Production uses the defaults; tests shorten the times.
struct PieceTuning {
  // Adapting: start with this many connections, measure the total rate over
  // the window once the newest connections had `settle` to get going, add as
  // many again, and go on adding while the last step raised the rate by at
  // least `gain` of what it would have if every connection kept its rate.
  int startConnections = 8;
  std::chrono::milliseconds settle{250};
  std::chrono::milliseconds window{500};
  double gain = 0.25;
  // A piece that received nothing for this long while the file made progress
  // elsewhere is handed to another connection, and so is one whose
  // connection, after slowAfter, went at less than slowShare of the others'.
  std::chrono::milliseconds stallAfter{4000};
  double slowShare = 0.125;
  // An idle connection takes over part of a piece that would need longer than
  // this to finish, but never less than minSplit bytes of it.
  std::chrono::milliseconds slowAfter{1000};
  std::int64_t minSplit = std::int64_t{1} << 20;
  // Requests a file may start per second (after a burst of as many), so
  // that no server's answers make us hammer it.
  double requestsPerSecond = 20;
};

struct DownloadContext {
  hub::HttpClient& api;        // size probes
  hub::HttpClient& transfers;  // file bodies, every connection of a file through one transfer loop
  const hub::Hub& hub;
  Cancellation& cancel;
  Clock& clock = systemClock();
  bool debugMode = false;
  bool progressLines = true;           // false: no progress line is drawn (scripts reading a pipe)
  bool progressLog = false;            // true: a line for a log every logProgressInterval instead
  int connections = adaptConnections;  // per large file: 1 to 16, or adapt
  std::int64_t largeFrom = largeFileSize;
  std::int64_t pieceSize = defaultPieceSize;
  PieceTuning tuning{};
  // How long a large file that kept bytes in this run may go on gaining
  // less than 1 MiB before it is given up (TAVIX_PATIENCE); zero: attempts
  // that keep nothing count against the three, however long it ran.
  std::chrono::seconds patience = defaultPatience;
  // Brings a file's bytes to the disk; empty for the system's. Tests make it fail.
  std::function<int(int fd)> syncFile{};
  // The hub answered in this run: a failure to reach it now is no sign of a
  // wrong set-up, and gets no advice about one.
  bool hubAnswered = false;
  // The terminal's last row, so that a message after a progress line starts
  // a row of its own; nothing when no one prints after the download.
  OpenRow* openRow = nullptr;
};

// The quant's figures that each file's progress line shows.
struct QuantProgress {
  std::int64_t total = 0;       // the quant's size; 0 when unknown
  std::int64_t downloaded = 0;  // bytes of the files finished or skipped so far
  std::chrono::steady_clock::time_point start;
};

// TAVIX_CONNECTIONS's value (nothing when unset) read as a whole number from
// 1 to 16, or adaptConnections when it is unset or empty. Fails with a
// message naming the value otherwise.
Result<int> connectionSetting(const std::optional<std::string>& value);

// TAVIX_PATIENCE's value (nothing when unset) read as whole seconds, 0 to
// 604800 (a week); defaultPatience when unset or empty. Fails with a message
// naming the value otherwise.
Result<std::chrono::seconds> patienceSetting(const std::optional<std::string>& value);

// True for the write errors that mean the disk (or the quota, or the file
// size limit) is full: ENOSPC, EDQUOT, EFBIG.
bool isOutOfSpace(int error);

}  // namespace tavix::download
