// The piece scheduler on a synthetic clock: connections are simulated by the
// bytes they would receive in each step, so every decision is checked without
// a thread or a network.
#include "download/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/failing_alloc.h"

namespace tavix::download {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MiB = std::int64_t{1} << 20;
const TimePoint start = TimePoint(std::chrono::hours(1000));

SchedulerSettings settingsOf(std::int64_t size, int connections, bool adapt = false) {
  SchedulerSettings s;
  s.size = size;
  s.pieceSize = 4 * MiB;
  s.connections = connections;
  s.adapt = adapt;
  return s;
}

// Drives a scheduler as the attempt does: every step each running connection
// takes work when it has none, receives what its rate gives it (claimed, then
// written), and gives its piece back when the piece is done or cut; then the
// attempt ticks. rate(connection, first byte of its piece, connections busy,
// seconds since start) is in bytes per second.
struct Simulation {
  using Rate = std::function<double(int, std::int64_t, int, double)>;

  Simulation(const SchedulerSettings& settings, Rate rate) : scheduler(settings, {}, start), rate(std::move(rate)) {
    running = scheduler.wanted();
  }

  // Runs until the file is complete or `limit` has passed; returns the time taken.
  double run(std::chrono::milliseconds limit = 120s, std::chrono::milliseconds step = 10ms) {
    TimePoint now = start;
    std::map<int, std::int64_t> at, from;  // each connection's position and piece start
    while (!scheduler.complete() && now - start < limit) {
      now += step;
      int busy = static_cast<int>(at.size());
      for (int id = 0; id < running; ++id) {
        if (!at.contains(id)) {
          auto range = scheduler.next(id, now);
          if (!range) continue;
          at[id] = from[id] = range->start;
        }
        const double seconds = std::chrono::duration<double>(now - start).count();
        const auto bytes =
            static_cast<std::int64_t>(rate(id, from[id], busy, seconds) * std::chrono::duration<double>(step).count());
        Claim claim = scheduler.claim(id, at[id], std::max<std::int64_t>(bytes, 0));
        if (claim.length > 0) {
          scheduler.wrote(id, at[id], at[id] + claim.length, now);
          at[id] += claim.length;
          written += claim.length;
        }
        const bool pieceDone =
            claim.stop != Claim::Stop::None || !scheduler.keepGoing(id) || scheduler.inFlight().at(id).end == at[id];
        if (pieceDone) {
          scheduler.release(id, now);
          at.erase(id);
        }
      }
      running += scheduler.tick(now, running);
      mostRunning = std::max(mostRunning, running);
      mostBusy = std::max(mostBusy, static_cast<int>(scheduler.inFlight().size()));
    }
    return std::chrono::duration<double>(now - start).count();
  }

  // Bytes written more than once: a split or hand-over never gives the same
  // byte to two connections.
  std::int64_t writtenTwice() const { return written - scheduler.done().total(); }

  PieceScheduler scheduler;
  Rate rate;
  int running = 0;
  int mostRunning = 0;
  int mostBusy = 0;
  std::int64_t written = 0;
};

TEST(PieceScheduler, PlansTheMissingBytesInPiecesAndHandsThemOutInOrder) {
  struct Case {
    std::string name;
    std::int64_t size;
    int connections;
    std::vector<ByteRange> kept;
    std::vector<ByteRange> want;  // what next() hands out, in order
  };
  const std::vector<Case> cases = {
      {"one connection: one request per gap", 20 * MiB, 1, {{4 * MiB, 6 * MiB}}, {{0, 4 * MiB}, {6 * MiB, 20 * MiB}}},
      {"pieces, smaller towards the end",
       20 * MiB,
       2,
       {},
       {{0, 4 * MiB}, {4 * MiB, 8 * MiB}, {8 * MiB, 12 * MiB}, {12 * MiB, 16 * MiB}, {16 * MiB, 20 * MiB}}},
      {"kept bytes are skipped",
       10 * MiB,
       2,
       {{0, 3 * MiB}, {9 * MiB, 10 * MiB}},
       {{3 * MiB, 7 * MiB}, {7 * MiB, 9 * MiB}}},
      {"nothing missing", 8 * MiB, 4, {{0, 8 * MiB}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSet kept;
    for (auto r : c.kept) kept.add(r.start, r.end);
    PieceScheduler scheduler(settingsOf(c.size, c.connections), kept, start);
    std::vector<ByteRange> got;
    for (int id = 0; auto range = scheduler.next(id, start); ++id) got.push_back(*range);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(scheduler.wanted(), std::max<int>(1, std::min<int>(c.connections, static_cast<int>(c.want.size()))));
  }
}

// A connection writes only what it claimed; a piece given back returns what
// it did not write to the front of the queue.
// A listed size may be absurd: the pieces are cut as they are handed out, so
// a file of 2^62 bytes costs a few allocations, not one per piece.
TEST(PieceScheduler, AHugeFileCostsNoMemoryUpFront) {
  if (!testing::failingAllocationsAvailable()) GTEST_SKIP() << "the sanitizers' own operator new is in use";
  testing::FailingAllocations budget(200);
  PieceScheduler scheduler(settingsOf(std::int64_t{1} << 62, 4, true), {}, start);
  EXPECT_EQ(scheduler.wanted(), 4);
  EXPECT_EQ(scheduler.queued(16), 16u);
  EXPECT_EQ(scheduler.next(0, start), (ByteRange{0, 4 * MiB}));
  EXPECT_EQ(scheduler.next(1, start), (ByteRange{4 * MiB, 8 * MiB}));
  EXPECT_FALSE(testing::allocationFailed());
}

TEST(PieceScheduler, ClaimsAndReleases) {
  PieceScheduler scheduler(settingsOf(8 * MiB, 2), {}, start);
  ASSERT_EQ(scheduler.next(0, start), (ByteRange{0, 4 * MiB}));
  Claim claim = scheduler.claim(0, 0, MiB);
  EXPECT_EQ(claim.length, MiB);
  scheduler.wrote(0, 0, MiB / 2, start);  // the write stopped short
  scheduler.release(0, start);
  EXPECT_EQ(scheduler.next(1, start), (ByteRange{MiB / 2, 4 * MiB}));
  // Past the end of what was asked: the server sent more.
  claim = scheduler.claim(1, 4 * MiB - 10, 100);
  EXPECT_EQ(claim.length, 10);
  EXPECT_EQ(claim.stop, Claim::Stop::Beyond);
  EXPECT_EQ(scheduler.done().total(), MiB / 2);
}

// A whole-body answer: the taker alone writes, from byte 0, and nothing of
// before counts; the others are cut.
TEST(PieceScheduler, AWholeBodyTakesTheFileOver) {
  PieceScheduler scheduler(settingsOf(8 * MiB, 2), {}, start);
  scheduler.next(0, start);
  scheduler.next(1, start);
  scheduler.wrote(0, 0, scheduler.claim(0, 0, MiB).length, start);
  scheduler.takeOver(1, start);
  EXPECT_EQ(scheduler.done().total(), 0);
  EXPECT_FALSE(scheduler.keepGoing(0));
  EXPECT_EQ(scheduler.claim(0, MiB, 10).stop, Claim::Stop::Cut);
  EXPECT_EQ(scheduler.next(0, start), std::nullopt);
  Claim claim = scheduler.claim(1, 0, 9 * MiB);
  EXPECT_EQ(claim.length, 8 * MiB);
  EXPECT_EQ(claim.stop, Claim::Stop::Beyond);
}

// An idle connection takes the tail of a slow piece, cut where both finish
// together; a piece that is fast, or has little left, stays whole.
TEST(PieceScheduler, AnIdleConnectionSplitsOnlyASlowPiece) {
  struct Case {
    std::string name;
    double ownerRate;      // bytes per second of the piece's connection
    std::int64_t written;  // of the piece [0, 16 MiB) after two seconds
    bool split;
  };
  const std::vector<Case> cases = {
      {"slow piece", 0.5 * MiB, MiB, true},
      {"fast piece: done within the tuning's slowAfter", 8 * MiB, 15 * MiB, false},
      {"slow, but less than two minimal splits left", 0.1 * MiB, 16 * MiB - MiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerSettings settings = settingsOf(16 * MiB, 1);
    PieceScheduler scheduler(settings, {}, start);
    // The idle connection's own rate, from a piece it finished.
    ASSERT_TRUE(scheduler.next(0, start).has_value());
    const TimePoint later = start + 2s;
    scheduler.wrote(0, 0, scheduler.claim(0, 0, c.written).length, later);
    auto tail = scheduler.next(1, later);
    EXPECT_EQ(tail.has_value(), c.split);
    if (!tail) continue;
    // Connection 0 keeps [written, mid): at its rate as long as connection 1
    // needs for [mid, end) at the same rate.
    const std::int64_t left = 16 * MiB - c.written;
    EXPECT_EQ(tail->end, 16 * MiB);
    EXPECT_NEAR(static_cast<double>(tail->start), static_cast<double>(c.written + left / 2), 2.0);
    Claim owner = scheduler.claim(0, c.written, left);
    EXPECT_EQ(owner.length, tail->start - c.written);
    EXPECT_EQ(owner.stop, Claim::Stop::ReachedEnd);
  }
}

// A piece that receives nothing goes to another connection once the file
// made progress elsewhere (or a connection waits for work); never for a
// connection alone, and not again before some byte arrived anywhere.
TEST(PieceScheduler, HandsOverAStalledPiece) {
  struct Case {
    std::string name;
    int running;
    bool othersWrite;
    bool handedOver;
  };
  const std::vector<Case> cases = {
      {"others make progress", 2, true, true},
      {"a connection waits for work", 2, false, true},
      {"alone: the client's stall guard decides", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceScheduler scheduler(settingsOf(8 * MiB, 2), {}, start);
    ASSERT_TRUE(scheduler.next(0, start));
    scheduler.wrote(0, 0, scheduler.claim(0, 0, 1000).length, start);
    if (c.othersWrite) {
      ASSERT_TRUE(scheduler.next(1, start));
      scheduler.wrote(1, 4 * MiB, 4 * MiB + scheduler.claim(1, 4 * MiB, 1000).length, start + 3s);
    }
    scheduler.tick(start + 3s, c.running);
    EXPECT_TRUE(scheduler.keepGoing(0)) << "too early";
    scheduler.tick(start + 4s + 10ms, c.running);
    EXPECT_EQ(!scheduler.keepGoing(0), c.handedOver);
    if (!c.handedOver) continue;
    scheduler.release(0, start + 4s + 20ms);
    auto rest = scheduler.next(2, start + 4s + 20ms);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, (ByteRange{1000, 4 * MiB}));
    // Silent too, with no byte anywhere since: left to the stall guard.
    scheduler.tick(start + 9s, c.running + 1);
    EXPECT_TRUE(scheduler.keepGoing(2));
  }
}

// Whole downloads on the synthetic clock: the connections grow where each
// one is limited, stay where the link is, and a slow or stalled piece does
// not hold the file; no byte is written twice.
TEST(PieceScheduler, SimulatedDownloads) {
  const std::int64_t size = 256 * MiB;
  const double perConnection = 4.0 * MiB;
  const int first = 2;  // few, so that both growing and staying show
  struct Case {
    std::string name;
    bool adapt;
    int connections;
    Simulation::Rate rate;
    double atMostSeconds;
    int mostRunningMin, mostRunningMax;
  };
  const std::vector<Case> cases = {
      {"each connection limited: grows to 16", true, 0, [&](int, std::int64_t, int, double) { return perConnection; },
       8.0, 16, 16},
      {"the link limited: stays", true, 0,
       [&](int, std::int64_t, int busy, double) { return 8 * perConnection / std::max(busy, 1); }, 10.0, first,
       2 * first},
      {"fixed count", false, 4, [&](int, std::int64_t, int, double) { return perConnection; }, 20.0, 4, 4},
      {"first piece at 1/20 of the rate", false, 4,
       [&](int, std::int64_t from, int, double) { return from == 0 ? perConnection / 20 : perConnection; },
       // 256 MiB at 16 MiB/s: 16 s; the slow piece must not add more than half.
       24.0, 4, 4},
      {"first piece stalls after 1 MiB", false, 4,
       [&](int id, std::int64_t from, int, double t) {
         return (from == 0 && id == 0 && t > 0.25) ? 0.0 : perConnection;
       },
       24.0, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerSettings settings = settingsOf(size, c.adapt ? first : c.connections, c.adapt);
    settings.pieceSize = 32 * MiB;
    Simulation sim(settings, c.rate);
    const double took = sim.run();
    EXPECT_TRUE(sim.scheduler.complete());
    EXPECT_LE(took, c.atMostSeconds);
    EXPECT_GE(sim.mostRunning, c.mostRunningMin);
    EXPECT_LE(sim.mostRunning, c.mostRunningMax);
    EXPECT_EQ(sim.writtenTwice(), 0);
  }
}

}  // namespace
}  // namespace tavix::download
