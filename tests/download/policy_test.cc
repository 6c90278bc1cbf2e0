// What ends a download, on a synthetic clock: the kind of each exchange's
// end, and what the policy makes of it for a range, an attempt and a file.
#include "download/policy.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

namespace tavix::download {
namespace {

using namespace std::chrono_literals;
using Do = ExchangeAction::Do;
using Line = AttemptAction::Line;

constexpr std::int64_t MiB = std::int64_t{1} << 20;
// Time is passed into the policy as an argument, so hours can go by without a sleep. Starting 1000
// hours in keeps a look back of 600 s from t0 well above the clock's zero.
const TimePoint t0 = TimePoint(std::chrono::hours(1000));

// Each case names just the facts that matter to it and leaves the rest of ExchangeFacts at its
// defaults, so a changed default there can move many of these results.
TEST(Classify, EachEndHasOneKind) {
  struct Case {
    std::string name;
    ExchangeFacts facts;
    ExchangeEnd end;
  };
  const hub::FailureKind transport = hub::FailureKind::Transport;
  // Several facts can hold at once, and these cases pin which one wins: a complete piece beats a
  // broken connection, a write error beats a cut, and a cut beats the abort it causes. A 403
  // depends on who answered: from the hub it is a ClientError, from the resolved address it means
  // the address expired. A 206 that neither completed nor failed counts as a network failure.
  const std::vector<Case> cases = {
      {"piece complete", {.complete = true, .status = 206, .statusAsked = true}, ExchangeEnd::Whole},
      {"complete, then the connection broke",
       {.complete = true, .status = 206, .statusAsked = true, .failure = transport},
       ExchangeEnd::Whole},
      {"cut by the scheduler", {.cut = true, .failure = hub::FailureKind::Aborted}, ExchangeEnd::Cut},
      {"a full disk outranks the cut", {.cut = true, .writeError = ENOSPC}, ExchangeEnd::OutOfSpace},
      {"quota full", {.writeError = EDQUOT}, ExchangeEnd::OutOfSpace},
      {"I/O error", {.writeError = EIO}, ExchangeEnd::LocalFailure},
      {"no memory", {.failure = hub::FailureKind::Local}, ExchangeEnd::LocalFailure},
      {"URL that cannot be sent", {.failure = hub::FailureKind::BadRequest}, ExchangeEnd::BadRequest},
      {"429", {.status = 429}, ExchangeEnd::Refused},
      {"503", {.status = 503, .viaHub = true}, ExchangeEnd::Refused},
      {"500", {.status = 500}, ExchangeEnd::ServerError},
      {"404", {.status = 404}, ExchangeEnd::ClientError},
      {"403 from the resolved address", {.status = 403}, ExchangeEnd::AddressExpired},
      {"403 from the hub itself", {.status = 403, .viaHub = true}, ExchangeEnd::ClientError},
      {"410 from the resolved address", {.status = 410}, ExchangeEnd::AddressExpired},
      {"wrong Content-Range", {.status = 206, .statusAsked = true, .wrongAnswer = true}, ExchangeEnd::WrongAnswer},
      {"connection refused", {.failure = transport}, ExchangeEnd::NetworkFailure},
      {"stall guard", {.failure = hub::FailureKind::Timeout}, ExchangeEnd::NetworkFailure},
      {"answer ended short", {.status = 206, .statusAsked = true}, ExchangeEnd::NetworkFailure},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.facts), c.end) << c.name;
}

// Settings for a file fetched in pieces. A patience of 0s turns patience off, which the tests use
// to compare the two behaviours.
PolicySettings piecesOf(std::int64_t size, std::chrono::seconds patience = 600s) {
  return PolicySettings{.patience = patience, .pieces = true, .size = size};
}

// Which waits and lines the attempts of a file get, and when it is given up.
TEST(FilePolicy, AttemptsAndWaits) {
  // One failed attempt. In most cases its delay repeats the wait the policy gave just before, as
  // if the next attempt had failed at once.
  struct Step {
    std::chrono::seconds after;  // since the previous attempt ended
    std::int64_t kept;           // bytes kept once this attempt ended
    ExchangeEnd cause = ExchangeEnd::NetworkFailure;
  };
  struct Case {
    std::string name;
    PolicySettings settings;
    std::int64_t keptAtStart;
    std::vector<Step> steps;
    std::vector<std::string> expected;  // per step: "R1 1s", "H1 7s", "C 2s", or "give up: ..."
    // Passed with every attempt of the case. It replaces the usual 1 s and 2 s waits but buys no
    // further attempts: the third still gives up.
    std::optional<std::chrono::seconds> hubWait{};
  };
  const std::int64_t big = 200 * MiB;
  const ExchangeEnd missing = ExchangeEnd::ClientError;
  // Two counts are at work. Attempts without progress are numbered, and the third gives up,
  // whatever mix of causes led there. Once this run has kept bytes, network failures are covered
  // by patience instead: they print C with no number, and the file is given up when the last 600 s
  // brought less than 1 MiB. With attempts ending at 0, 300 and 601 s, the 10 MiB kept at 0 s have
  // left the window by the last one.
  const std::vector<Case> cases = {
      {"a file that kept nothing in this run has three attempts",
       piecesOf(big),
       0,
       {{0s, 0}, {1s, 0}, {2s, 0}},
       {"R1 1s", "R2 2s", "give up: download failed after 3 retries: e"}},
      {"so has a small file",
       PolicySettings{.size = MiB},
       0,
       {{0s, 0}, {1s, 0}, {2s, 0}},
       {"R1 1s", "R2 2s", "give up: download failed after 3 retries: e"}},
      {"a refusal's own wait",
       piecesOf(big),
       0,
       {{0s, 0}, {7s, 0}, {7s, 0}},
       {"H1 7s", "H2 7s", "give up: download failed after 3 retries: e"},
       7s},
      {"an outage after progress: patient, waits doubling to 30 s, back to 1 s once bytes come",
       piecesOf(big),
       0,
       {{0s, 10 * MiB},
        {1s, 10 * MiB},
        {2s, 10 * MiB},
        {4s, 10 * MiB},
        {8s, 10 * MiB},
        {16s, 10 * MiB},
        {30s, 10 * MiB},
        {30s, 10 * MiB},
        {30s, 20 * MiB},
        {1s, 20 * MiB}},
       {"C 1s", "C 2s", "C 4s", "C 8s", "C 16s", "C 30s", "C 30s", "C 30s", "C 1s", "C 2s"}},
      {"patience runs out: less than 1 MiB over the last 600 s",
       piecesOf(big),
       0,
       {{0s, 10 * MiB}, {300s, 10 * MiB}, {301s, 10 * MiB}},
       {"C 1s", "C 2s", "give up: download failed: kept less than 1 MiB in the last 600s: e"}},
      {"just under 1 MiB over the last 600 s is not enough",
       piecesOf(big),
       0,
       {{0s, 10 * MiB}, {300s, 11 * MiB - 1}, {301s, 11 * MiB - 1}},
       {"C 1s", "C 1s", "give up: download failed: kept less than 1 MiB in the last 600s: e"}},
      {"patience covers neither a missing file nor a wrong answer",
       piecesOf(big),
       0,
       {{0s, 10 * MiB}, {1s, 10 * MiB, missing}, {1s, 10 * MiB, ExchangeEnd::WrongAnswer}, {2s, 10 * MiB, missing}},
       {"C 1s", "R1 1s", "R2 2s", "give up: download failed after 3 retries: e"}},
      {"patience off: progress is not counted, the rest is",
       piecesOf(big, 0s),
       0,
       {{0s, 10 * MiB}, {1s, 10 * MiB}, {1s, 10 * MiB}, {2s, 10 * MiB}},
       {"C 1s", "R1 1s", "R2 2s", "give up: download failed after 3 retries: e"}},
      {"bytes kept by an earlier run are not progress in this one",
       piecesOf(big),
       50 * MiB,
       {{0s, 50 * MiB}, {1s, 50 * MiB}, {2s, 50 * MiB}},
       {"R1 1s", "R2 2s", "give up: download failed after 3 retries: e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePolicy policy(c.settings, t0);
    // Sets the baseline before any step. With 50 MiB here and 50 MiB in each step nothing was
    // gained, so that case gets the three plain attempts and no patience.
    policy.kept(t0, c.keptAtStart);
    TimePoint now = t0;
    std::int64_t before = c.keptAtStart;
    ASSERT_EQ(c.steps.size(), c.expected.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      now += c.steps[i].after;
      // The new total must be reported before the attempt's end, so that the bytes of this attempt
      // count in the window. In the outage case the step from 10 to 20 MiB is what brings the wait
      // from 30 s back to 1 s.
      policy.kept(now, c.steps[i].kept);
      // Progress means more bytes than after the previous step, so `before` may only move on once
      // the report is built.
      AttemptReport report{
          .error = "e", .cause = c.steps[i].cause, .hubWait = c.hubWait, .progressed = c.steps[i].kept > before};
      before = c.steps[i].kept;
      const AttemptAction action = policy.attemptEnded(report, now);
      std::string got;
      if (action.giveUp) {
        got = "give up: " + action.error;
      } else {
        got = fmt::format("{}{} {}s",
                          action.line == Line::Continuing ? "C"
                          : action.line == Line::Retry    ? "R"
                                                          : "H",
                          action.line == Line::Continuing ? "" : std::to_string(action.number), action.wait.count());
      }
      EXPECT_EQ(got, c.expected[i]) << "step " << i;
    }
  }
}

// A trickle keeps bytes, but too few: the loop asks while it runs.
TEST(FilePolicy, ATrickleRunsOutOfPatience) {
  // Patience of 5 s instead of 600 s keeps the loop short; the threshold of 1 MiB stays the same.
  FilePolicy policy(piecesOf(200 * MiB, 5s), t0);
  policy.kept(t0, 0);
  TimePoint now = t0;
  std::optional<std::string> reason;
  int seconds = 0;
  // The bound of 60 makes a policy that never runs out fail the check below instead of looping for
  // ever. The reason comes in the pass that starts with seconds at 4 and the clock at t0 + 5 s;
  // the increment then makes it 5, the seconds gone by. Before that a full window has not passed,
  // so few bytes are no reason yet.
  for (; !reason && seconds < 60; ++seconds) {
    now += 1s;
    policy.kept(now, seconds + 1);  // one byte a second
    reason = policy.outOfPatience(now);
  }
  EXPECT_EQ(seconds, 5);
  EXPECT_EQ(reason.value_or(""), "kept less than 1 MiB in the last 5s");

  // A healthy download never does, nor does one with patience off.
  FilePolicy healthy(piecesOf(200 * MiB, 5s), t0);
  FilePolicy off(piecesOf(200 * MiB, 0s), t0);
  for (int s = 0; s <= 60; ++s) {
    // Half a MiB a second gives 2.5 MiB in any full window of 5 s, above the 1 MiB needed. The
    // other policy gets the same one-byte trickle as above and must still go on.
    healthy.kept(t0 + std::chrono::seconds(s), s * MiB / 2);
    off.kept(t0 + std::chrono::seconds(s), s);
    EXPECT_FALSE(healthy.outOfPatience(t0 + std::chrono::seconds(s)));
    EXPECT_FALSE(off.outOfPatience(t0 + std::chrono::seconds(s)));
  }
}

// A failing range waits for its own turn, doubling, while the others go on;
// requests never start faster than the ceiling, whatever the server does.
TEST(FilePolicy, FailingRangesBackOffAndRequestsHaveACeiling) {
  FilePolicy policy(piecesOf(200 * MiB), t0);
  TimePoint now = t0;
  // The range starts and resumes at 64, so no byte of it came. The server did answer, and 15
  // others run, so the range is retried rather than the attempt ended.
  const ExchangeReport failing{.end = ExchangeEnd::ServerError,
                               .from = 64,
                               .resumeAt = 64,
                               .answered = true,
                               .connections = 16,
                               .othersRunning = 15};
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 8; ++i) {
    // Without this the eight failures would form a row without a byte, and such a row can end the
    // whole attempt, as ExchangeEnds shows.
    policy.bytesArrived();  // the other pieces run meanwhile
    EXPECT_EQ(policy.exchangeEnded(failing, now).what, Do::RetryRange);
    // The wait belongs to the range at 64 alone; a range at 0 may start at once.
    EXPECT_FALSE(policy.rangeDue(64, now));
    EXPECT_TRUE(policy.rangeDue(0, now));
    const TimePoint due = *policy.nextRangeDue(now);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
    // Jumping right to the due time also checks that the range is allowed at that very moment, not
    // just after it.
    now = due;
    EXPECT_TRUE(policy.rangeDue(64, now));
  }
  // Doubling 16 s would give 32 s, so the cap of 30 s takes over from the seventh wait.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // Bytes before the failure start the range's waits again; a whole piece
  // forgets them.
  EXPECT_EQ(policy
                .exchangeEnded({.end = ExchangeEnd::NetworkFailure,
                                .from = 64,
                                .resumeAt = 65,
                                .answered = true,
                                .connections = 16,
                                .othersRunning = 15},
                               now)
                .what,
            Do::RetryRange);
  // One byte, from 64 to 65, was enough to drop the wait from 30 s to the first 500 ms.
  EXPECT_EQ(*policy.nextRangeDue(now) - now, 500ms);
  policy.exchangeEnded({.end = ExchangeEnd::Whole, .from = 65, .resumeAt = 100}, now);
  EXPECT_FALSE(policy.nextRangeDue(now));

  // One-byte answers as fast as the server gives them: at most the burst at
  // once, then 20 a second.
  FilePolicy ceiling(piecesOf(200 * MiB), t0);
  now = t0;
  int started = 0;
  while (now < t0 + 10s) {
    // The allowed time may already have passed, and the synthetic clock must not run backwards.
    now = std::max(now, ceiling.requestAllowedAt(now));
    // The jump can land past the ten seconds, and a request there must not be counted.
    if (now >= t0 + 10s) break;
    // Asking for the allowed time starts nothing; this call is what counts a request against the
    // ceiling.
    ceiling.requested(now);
    ++started;
  }
  EXPECT_GE(started, 200);
  // Ten seconds at 20 a second make 200 requests; the 21 above that leave room for the burst at
  // the start.
  EXPECT_LE(started, 221);
}

// What a failed exchange does to the attempt: the connections it costs, and
// when failures without a byte end the attempt.
TEST(FilePolicy, ExchangeEnds) {
  struct Case {
    std::string name;
    ExchangeReport report;
    int failuresBefore;  // failed exchanges without a byte just before
    ExchangeAction expected;
  };
  // A refusal costs connections either way, but ends the attempt only when nothing else runs. A
  // connection closed before any answer is treated like a refusal while others run, so even ten
  // earlier failures don't end the attempt. Answered failures do add up: the fifth in a row is
  // retried, the seventh ends it. A full disk or a request that cannot be sent gives up the file
  // at once, while lack of memory ends just the attempt.
  const std::vector<Case> cases = {
      {"refused while others run",
       {.end = ExchangeEnd::Refused, .answered = true, .connections = 4, .othersRunning = 3},
       0,
       {Do::RetryRange, true}},
      {"refused, nothing else runs",
       {.end = ExchangeEnd::Refused, .answered = true, .connections = 1},
       0,
       {Do::EndAttempt, true}},
      {"closed before an answer while others run",
       {.end = ExchangeEnd::NetworkFailure, .connections = 4, .othersRunning = 3},
       10,
       {Do::RetryRange, true}},
      {"a few failures",
       {.end = ExchangeEnd::NetworkFailure, .answered = true, .connections = 4, .othersRunning = 3},
       4,
       {Do::RetryRange}},
      {"many failures without a byte",
       {.end = ExchangeEnd::ServerError, .answered = true, .connections = 4, .othersRunning = 3},
       6,
       {Do::EndAttempt}},
      {"an expired address found again", {.end = ExchangeEnd::AddressExpired, .answered = true}, 0, {Do::RetryRange}},
      {"an address that keeps expiring",
       {.end = ExchangeEnd::AddressExpired, .answered = true, .renewable = false},
       0,
       {Do::EndAttempt}},
      {"no memory", {.end = ExchangeEnd::LocalFailure}, 0, {Do::EndAttempt}},
      {"disk full", {.end = ExchangeEnd::OutOfSpace}, 0, {Do::GiveUp}},
      {"cannot be sent", {.end = ExchangeEnd::BadRequest}, 0, {Do::GiveUp}},
      {"cut", {.end = ExchangeEnd::Cut}, 100, {Do::Nothing}},
  };
  for (const Case& c : cases) {
    // Failures are counted inside the policy, so each case needs a fresh one.
    FilePolicy policy(piecesOf(200 * MiB), t0);
    for (int i = 0; i < c.failuresBefore; ++i) {
      // Each of these fails at its own offset without gaining a byte, so the row of failures grows
      // while no single range fails twice. Their results are not checked.
      policy.exchangeEnded({.end = ExchangeEnd::NetworkFailure,
                            .from = i,
                            .resumeAt = i,
                            .answered = true,
                            .connections = 100,
                            .othersRunning = 3},
                           t0);
    }
    const ExchangeAction action = policy.exchangeEnded(c.report, t0);
    EXPECT_EQ(action.what, c.expected.what) << c.name;
    EXPECT_EQ(action.lowerConnections, c.expected.lowerConnections) << c.name;
  }
}

// A sync or rename that keeps failing ends the download with the system's
// error, patience or not.
TEST(FilePolicy, ALocalFailureThatKeepsComing) {
  // The same report is used three times, as an attempt that gained nothing and failed on this
  // machine rather than on the network.
  const AttemptReport failed{
      .error = "sync big.gguf: Input/output error", .cause = ExchangeEnd::LocalFailure, .localFailure = true};
  for (auto patience : {600s, 0s}) {
    FilePolicy policy(piecesOf(200 * MiB, patience), t0);
    policy.kept(t0, 0);
    // With 10 MiB kept a second after the start, the 600 s patience is far from used up when the
    // third failure comes at 5 s, so it is the count of local failures that ends the download.
    policy.kept(t0 + 1s, 10 * MiB);
    EXPECT_FALSE(policy.attemptEnded({.error = "reset", .progressed = true}, t0 + 2s).giveUp);
    EXPECT_FALSE(policy.attemptEnded(failed, t0 + 3s).giveUp);
    EXPECT_FALSE(policy.attemptEnded(failed, t0 + 4s).giveUp);
    const AttemptAction last = policy.attemptEnded(failed, t0 + 5s);
    EXPECT_TRUE(last.giveUp);
    // The message is the system's error alone, without the "download failed after 3 retries" that
    // other causes get in front.
    EXPECT_EQ(last.error, "sync big.gguf: Input/output error");
  }
}

}  // namespace
}  // namespace tavix::download
