// Which bytes of a large file each connection fetches, and when the set of
// connections changes: the queue of pieces, what is in flight, what is on
// disk, and every decision about them (the next piece, splitting a slow piece
// for an idle connection, handing over a stalled one, adding connections).
// Pure: no threads, no clock of its own, no I/O. The caller passes the time
// and the byte counts, and carries out what it decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "download/context.h"
#include "download/progress_record.h"

namespace tavix::download {

using TimePoint = std::chrono::steady_clock::time_point;

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

struct SchedulerSettings {
  std::int64_t size = 0;  // the file's size
  std::int64_t pieceSize = defaultPieceSize;
  int connections = 4;  // fixed count, or with adapt the count to start with
  bool adapt = false;   // add connections while they raise the rate
  int maxConnections = download::maxConnections;
  PieceTuning tuning{};
};

// What a connection may write of the bytes it just received.
struct Claim {
  enum class Stop {
    None,        // all of them
    Cut,         // none: its piece went to another connection
    ReachedEnd,  // up to the end of its piece, which another connection took the rest of
    Beyond,      // up to the end of what it asked for: the server sent more
  };
  std::int64_t length = 0;
  Stop stop = Stop::None;
};

class PieceScheduler {
 public:
  // done: the bytes already on disk, which are not fetched again.
  PieceScheduler(const SchedulerSettings& settings, const RangeSet& done, TimePoint now);

  // The connections to run now: the count to start with, grown by tick().
  int wanted() const { return wanted_; }

  // The next range for connection id, which has none: the front of the
  // queue, or else the tail of the piece that would finish last when that
  // piece is slow enough to be worth splitting. Nothing when there is no
  // work now (a piece in flight may still come back). A range that starts
  // where `due` says no waits in the queue for a later call.
  std::optional<ByteRange> next(int id, TimePoint now, const std::function<bool(std::int64_t start)>& due = {});

  // The connection's request is answered with the whole file: it alone
  // fetches from byte 0; every other connection is cut and what was done is
  // forgotten, as it is about to be overwritten.
  void takeOver(int id, TimePoint now);

  // How much of the length bytes at `at` connection id may write. A claim
  // holds until wrote() or release(): no split or hand-over takes claimed
  // bytes from it.
  Claim claim(int id, std::int64_t at, std::int64_t length);
  // The bytes [start, end) of connection id are on disk (at most its claim).
  void wrote(int id, std::int64_t start, std::int64_t end, TimePoint now);
  // Connection id's request is over, for whatever reason: what it did not
  // write of its piece goes back to the front of the queue.
  void release(int id, TimePoint now);
  // A request was refused (the server is busy, or closed the connection
  // before answering): the file goes on with one connection fewer, and no
  // more are added.
  void refused() {
    if (wanted_ > 1) --wanted_;
    adapting_ = false;
  }
  // True while connection id should go on with its request.
  bool keepGoing(int id) const;

  // The periodic look at the connections: hands over stalled and very slow
  // pieces, and returns how many connections to add. running: connection
  // threads alive.
  int tick(TimePoint now, int running);

  // Every byte of the file is on disk.
  bool complete() const { return done_.missing(settings_.size).empty(); }
  const RangeSet& done() const { return done_; }
  // Bytes written through this scheduler, for the rate.
  std::int64_t fetched() const { return fetched_; }
  bool takenOver() const { return taker_ >= 0; }
  // The ranges in flight, by connection (for tests and the record).
  std::map<int, ByteRange> inFlight() const;
  // Pieces not yet handed out, counted up to atMost (the plan of a huge
  // file is not walked to its end).
  std::size_t queued(std::size_t atMost) const;

 private:
  struct Flight {
    std::int64_t start = 0;       // where its request began
    std::int64_t requestEnd = 0;  // what it asked for
    std::int64_t end = 0;         // its piece's end now: a split or hand-over moves it down
    std::int64_t claimed = 0;     // bytes before this are claimed
    std::int64_t written = 0;     // bytes before this are on disk
    TimePoint startedAt{}, lastByteAt{};
    bool gotBytes = false;
    bool cut = false;
    int epoch = 0;
  };

  // The missing bytes not yet in the queue, cut into pieces only as they are
  // handed out: a file's pieces cost no memory before they are needed,
  // whatever size the listing claims.
  class Plan {
   public:
    Plan() = default;
    // step 0: one piece per gap.
    Plan(std::vector<ByteRange> gaps, std::int64_t step, std::int64_t floor, std::int64_t spread);
    bool empty() const { return empty(cursor_); }
    // The next piece; only when not empty.
    ByteRange peek() const { return pieceAt(cursor_); }
    void pop() { advance(cursor_); }
    // Pieces left, counted up to atMost.
    std::size_t count(std::size_t atMost) const;

   private:
    struct Cursor {
      std::size_t gap = 0;
      std::int64_t at = 0;    // start of the next piece within its gap
      std::int64_t left = 0;  // bytes not yet cut
    };
    bool empty(const Cursor& c) const { return c.gap >= gaps_.size(); }
    ByteRange pieceAt(const Cursor& c) const;
    void advance(Cursor& c) const;

    std::vector<ByteRange> gaps_;
    Cursor cursor_;
    std::int64_t step_ = 0, floor_ = 0, spread_ = 1;
  };

  // Moves the plan's next piece to the queue when the queue is empty; false
  // when neither holds one.
  bool refill();
  void fly(int id, ByteRange range, TimePoint now);          // connection id starts on range
  double rateOf(const Flight& flight, TimePoint now) const;  // bytes per second; 0 when unknown
  std::optional<ByteRange> split(int id, TimePoint now);
  void handOverStalled(TimePoint now, int running);
  // The rate a connection usually gets: of finished pieces, else of the others in flight.
  double typicalRate(TimePoint now, const Flight* besides) const;
  int adapt(TimePoint now, int running);

  SchedulerSettings settings_;
  std::deque<ByteRange> queue_;  // handed back or handed over: before the plan's
  Plan plan_;
  std::map<int, Flight> flights_;
  RangeSet done_;
  int epoch_ = 0;  // bumped when a whole-body answer starts the file again
  int taker_ = -1;
  std::int64_t fetched_ = 0;
  TimePoint lastByteAt_{};  // of any connection
  TimePoint lastHandOverAt_{};
  bool handedOver_ = false;
  std::map<int, double> lastRate_;       // each connection's rate on its last piece
  std::map<int, TimePoint> lastByteOf_;  // when each connection last wrote
  double typicalRate_ = 0;

  int wanted_ = 1;
  // Adapting: the rate measured before the last step, and the step's window.
  bool adapting_ = false;
  TimePoint changedAt_{};
  std::optional<TimePoint> windowStart_;
  std::int64_t windowBytes_ = 0;
  double rateBefore_ = 0;
  int countBefore_ = 0;
};

}  // namespace tavix::download
