// What ends a download, decided in one place: how each exchange of a file
// ended, sorted once into a few kinds, and the one policy that turns that,
// the bytes the file keeps and the time into what the loop does next.
// Pure: no clock, no I/O and no thread of its own. The loop passes the time
// and the byte counts in and carries out what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/http.h"

namespace tavix::download {

using TimePoint = std::chrono::steady_clock::time_point;

// How one exchange ended.
enum class ExchangeEnd {
  Whole,           // every byte it asked for is on disk
  Cut,             // the loop ended it: its piece went to another connection, or the attempt stops
  Refused,         // 429 or 503: the server asks to come back later
  AddressExpired,  // 401, 403 or 410 from a resolved (signed) address
  NetworkFailure,  // no connection, a reset, a time limit, or an answer that broke off early
  ServerError,     // a 5xx status other than 503
  ClientError,     // any other status than the one asked for (404, 400, ...)
  WrongAnswer,     // an answer that does not fit the request: its range, its length, its version
  BadRequest,      // the request cannot be sent at all
  OutOfSpace,      // a write (or a sync) found the disk or the quota full
  LocalFailure,    // this machine: an I/O error, no memory or no descriptors
};

// What the loop saw of an exchange, for classify().
struct ExchangeFacts {
  bool cut = false;                           // the loop ended it
  bool complete = false;                      // it wrote every byte of its piece
  long status = 0;                            // the final answer's status; 0 when none came
  bool statusAsked = false;                   // that status is the one the request asked for
  bool viaHub = false;                        // it went to the hub's own address, not a resolved one
  std::optional<hub::FailureKind> failure{};  // how the exchange failed, when it did
  bool wrongAnswer = false;                   // its head or body did not fit the request
  int writeError = 0;                         // errno of a failed write; 0 when none failed
};

// The kind of end. A failed write outranks everything else; then the loop's
// own cut, an answer that did not fit, a complete piece, the request or this
// machine, the status, and last the network.
ExchangeEnd classify(const ExchangeFacts& facts);

// The end kinds that patience covers: the network and a busy or failing
// server, which come back; not a status that says the file is not there.
bool isPassing(ExchangeEnd end);

struct PolicySettings {
  // A file fetched in pieces that kept bytes in this run is given up only
  // once it kept less than minGain (or the rest of the file) over this long;
  // zero turns patience off.
  std::chrono::seconds patience{600};
  std::int64_t minGain = std::int64_t{1} << 20;
  bool pieces = false;    // fetched in pieces (kept bytes outlive an attempt)
  std::int64_t size = 0;  // the file's size
  // Waits between attempts under patience: from firstWait, doubling, at most lastWait.
  std::chrono::seconds firstWait{1};
  std::chrono::seconds lastWait{30};
  // A failed range is asked again after its own wait: from rangeWait, doubling, at most lastWait.
  std::chrono::milliseconds rangeWait{500};
  // Requests a file may start per second, and at once after a quiet spell.
  double requestsPerSecond = 20;
  double burst = 20;
  int attempts = 3;  // attempts that keep nothing, before the file is given up
};

// One exchange's end as the loop reports it.
struct ExchangeReport {
  ExchangeEnd end = ExchangeEnd::Whole;
  std::int64_t from = 0;      // where its request began
  std::int64_t resumeAt = 0;  // where the rest of its piece begins now
  bool answered = false;      // an answer's head arrived
  bool renewable = true;      // an expired address can be found again
  int connections = 1;        // the connections the file runs at now
  int othersRunning = 0;      // exchanges of the file still running besides this one
};

struct ExchangeAction {
  enum class Do {
    Nothing,     // go on
    RetryRange,  // the rest of the piece is asked again, not before its wait
    EndAttempt,  // stop every exchange; the attempt ends and the retry decides
    GiveUp,      // stop every exchange; no further attempt
  };
  Do what = Do::Nothing;
  bool lowerConnections = false;  // the file goes on with one connection fewer
};

// How an attempt ended, for the next one.
struct AttemptReport {
  std::string error{};                              // why it ended
  ExchangeEnd cause = ExchangeEnd::NetworkFailure;  // what kind of failure that was
  std::optional<std::chrono::seconds> hubWait{};    // how long the server asked to wait
  bool progressed = false;                          // the file keeps more than before the attempt
  bool localFailure = false;                        // a sync or rename on this machine failed
};

struct AttemptAction {
  enum class Line {
    Retry,       // "Retry N/3 for PATH... (waiting Ns)"
    HubAsked,    // "Retry N/3 for PATH... (the hub asked to wait Ns)"
    Continuing,  // "Continuing PATH after: ERROR (waiting Ns)"
  };
  bool giveUp = false;
  std::string error{};  // when giving up: the download's error
  Line line = Line::Retry;
  int number = 0;  // of the retry, for Line::Retry and Line::HubAsked
  std::chrono::seconds wait{0};
};

class FilePolicy {
 public:
  FilePolicy(PolicySettings settings, TimePoint now);

  const PolicySettings& settings() const { return settings_; }

  // The file keeps this many bytes now (written and recorded: no later
  // attempt fetches them again).
  void kept(TimePoint now, std::int64_t bytes);
  // The file keeps more than when this run started.
  bool keptGrew() const;
  // When a file under patience has kept less than the least gain over the
  // last patience: the reason to give up. Nothing otherwise.
  std::optional<std::string> outOfPatience(TimePoint now) const;

  // Bytes arrived somewhere in the file: failures before them do not count.
  void bytesArrived() { failuresWithoutBytes_ = 0; }
  // When the next request may start under the file's ceiling.
  TimePoint requestAllowedAt(TimePoint now) const;
  // A request starts now.
  void requested(TimePoint now);
  // Whether a range that starts at this byte may be asked for now.
  bool rangeDue(std::int64_t start, TimePoint now) const;
  // The earliest time after now that a waiting range becomes due; nothing
  // when none waits.
  std::optional<TimePoint> nextRangeDue(TimePoint now) const;

  ExchangeAction exchangeEnded(const ExchangeReport& report, TimePoint now);
  AttemptAction attemptEnded(const AttemptReport& report, TimePoint now);

 private:
  struct RangeWait {
    int failures = 0;
    TimePoint due{};
  };
  void rangeFailed(const ExchangeReport& report, TimePoint now);

  PolicySettings settings_;
  TimePoint runStart_;
  std::vector<std::pair<TimePoint, std::int64_t>> samples_;  // kept bytes over the last patience
  std::int64_t keptAtStart_ = -1;
  std::map<std::int64_t, RangeWait> ranges_;  // by the byte the range starts at
  int failuresWithoutBytes_ = 0;
  double tokens_ = 0;
  TimePoint tokensAt_{};
  int counted_ = 0;        // attempts that kept nothing, out of settings_.attempts
  int waitStep_ = 0;       // doublings of the wait under patience
  int localFailures_ = 0;  // syncs or renames that failed in a row
};

}  // namespace tavix::download
