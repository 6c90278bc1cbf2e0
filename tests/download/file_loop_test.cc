// The loop that owns a file's connections, driven event by event: a transfer
// loop of the test's own plays each exchange's head, chunks and end in the
// order a test sets, on the test's thread, so that interleavings which
// threads would produce only by chance happen every time.
#include "download/file_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "common/fd.h"
#include "common/fs.h"
#include "common/text.h"
#include "download/fakes.h"
#include "download/progress_record.h"
#include "hub/hints.h"
#include "support/failing_alloc.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;

// What one exchange gets: a head, its body in chunks, then its end.
struct Played {
  long status = 206;                       // 206: the range asked for, cut from the file; 200: the whole body
  std::string etag{};                      // sent as ETag unless empty
  std::optional<std::string> body{};       // instead of the file's bytes
  std::optional<std::size_t> failAfter{};  // the connection breaks after this many body bytes
  std::optional<hub::HttpError> fail{};    // the exchange fails before any answer
};

// A client whose transfer loop plays the exchanges instead of sending them.
// Each wait() plays one event of every exchange named by the next step of
// the script (in that order, within the same wait), and once the script is
// over one event of every exchange still running.
class PlayingClient final : public hub::HttpClient {
 public:
  std::string file;                         // the file's true bytes
  std::function<Played(int index)> answer;  // for the exchange added index-th
  std::deque<std::vector<int>> script;      // exchange indices per wait()
  std::size_t chunkSize = 16 * 1024;
  std::vector<hub::Request> requests;  // in the order added
  std::function<void()> onWait;        // at the start of every wait(), as time passes

  hub::HttpResult<hub::Response> fetch(const hub::Request&) override { return unsupported(); }
  std::vector<hub::HttpResult<hub::Response>> fetchAll(const std::vector<hub::Request>&) override { return {}; }
  hub::HttpResult<hub::ResponseHead> stream(const hub::Request&, hub::BodySink&) override { return unsupported(); }
  std::unique_ptr<hub::TransferLoop> transferLoop() override { return std::make_unique<Loop>(*this); }

 private:
  static hub::HttpError unsupported() { return {hub::FailureKind::Transport, "not played"}; }

  class Loop final : public hub::TransferLoop {
   public:
    explicit Loop(PlayingClient& client) : client_(client) {}

    hub::HttpResult<int> add(const hub::Request& request, hub::BodySink& sink) override {
      const int index = static_cast<int>(client_.requests.size());
      client_.requests.push_back(request);
      Exchange exchange{&sink, client_.answer ? client_.answer(index) : Played{}, {}, 0, false, request};
      exchange.bytes = bodyFor(exchange.played, request);
      exchanges_.emplace(index, std::move(exchange));
      return index;
    }

    void remove(int id) override { exchanges_.erase(id); }

    std::vector<Ended> wait(std::chrono::milliseconds) override {
      if (client_.onWait) client_.onWait();
      std::vector<int> step;
      if (!client_.script.empty()) {
        step = client_.script.front();
        client_.script.pop_front();
      } else {
        for (const auto& [id, exchange] : exchanges_) step.push_back(id);
      }
      std::vector<Ended> ended;
      for (int id : step) {
        auto it = exchanges_.find(id);
        if (it == exchanges_.end()) continue;
        if (auto end = play(it->second)) {
          ended.push_back({id, std::move(*end)});
          exchanges_.erase(it);
        }
      }
      return ended;
    }

   private:
    struct Exchange {
      hub::BodySink* sink;
      Played played;
      std::string bytes;
      std::size_t sent = 0;
      bool headSent = false;
      hub::Request request;
    };

    std::string bodyFor(const Played& played, const hub::Request& request) const {
      if (played.body) return *played.body;
      if (played.status == 200) return client_.file;
      auto range = hub::headerValue(request.headers, "Range").value_or("bytes=0-");
      std::int64_t first = 0, last = 0;
      auto dash = range.find('-');
      parseInt64(range.substr(6, dash - 6), first);
      parseInt64(range.substr(dash + 1), last);
      return client_.file.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    }

    hub::ResponseHead head(const Exchange& exchange) const {
      hub::ResponseHead head;
      head.status = exchange.played.status;
      head.statusText = exchange.played.status == 200 ? "200 OK" : "206 Partial Content";
      head.url = exchange.request.url;
      head.headers.emplace_back("Content-Length", std::to_string(exchange.bytes.size()));
      if (!exchange.played.etag.empty()) head.headers.emplace_back("ETag", exchange.played.etag);
      if (exchange.played.status == 206) {
        auto range = hub::headerValue(exchange.request.headers, "Range").value_or("bytes=0-0");
        head.headers.emplace_back("Content-Range", fmt::format("bytes {}/{}", range.substr(6), client_.file.size()));
      }
      return head;
    }

    // One event; the exchange's end when this was its last.
    std::optional<hub::HttpResult<hub::ResponseHead>> play(Exchange& exchange) {
      const hub::HttpError aborted{hub::FailureKind::Aborted, "aborted by the receiver"};
      if (exchange.played.fail) return hub::HttpResult<hub::ResponseHead>(*exchange.played.fail);
      if (!exchange.headSent) {
        exchange.headSent = true;
        if (!exchange.sink->onHead(head(exchange))) return hub::HttpResult<hub::ResponseHead>(aborted);
        return std::nullopt;
      }
      const std::size_t end =
          std::min(exchange.played.failAfter.value_or(exchange.bytes.size()), exchange.bytes.size());
      if (exchange.sent < end) {
        const std::size_t n = std::min(client_.chunkSize, end - exchange.sent);
        if (!exchange.sink->onData(exchange.bytes.data() + exchange.sent, n)) {
          return hub::HttpResult<hub::ResponseHead>(aborted);
        }
        exchange.sent += n;
        return std::nullopt;
      }
      if (exchange.played.failAfter) {
        return hub::HttpResult<hub::ResponseHead>(hub::HttpError{hub::FailureKind::Transport, "connection reset"});
      }
      return hub::HttpResult<hub::ResponseHead>(head(exchange));
    }

    PlayingClient& client_;
    std::map<int, Exchange> exchanges_;
  };
};

class FileLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { client.file = patternBody(4 * piece); }

  // One attempt; with failAfter >= 0, allocations fail after that many
  // while it runs (failedAllocation tells whether one did).
  download::DownloadContext context() {
    return download::DownloadContext{.api = client,
                                     .transfers = client,
                                     .hub = hub,
                                     .cancel = cancel,
                                     .clock = clock,
                                     .connections = connections,
                                     .largeFrom = 1,
                                     .pieceSize = piece,
                                     .patience = patience,
                                     .syncFile = syncFile,
                                     .hubAnswered = hubAnswered};
  }

  // The whole download, its attempts and waits included.
  Result<std::int64_t> download() {
    StdoutCapture out;
    auto result = download::downloadFileDirect(context(), "owner/name", path, dir.path(), digest,
                                               static_cast<std::int64_t>(client.file.size()), progress);
    printed = out.finish();
    return result;
  }

  // The range a request asked for, [first, end).
  static std::pair<std::int64_t, std::int64_t> rangeOf(const hub::Request& request) {
    auto range = hub::headerValue(request.headers, "Range").value_or("bytes=0-");
    std::int64_t first = 0, last = -1;
    auto dash = range.find('-');
    parseInt64(range.substr(6, dash - 6), first);
    parseInt64(range.substr(dash + 1), last);
    return {first, last + 1};
  }

  download::AttemptOutcome attempt(download::Way way = download::Way::Pieces, long failAfter = -1) {
    const download::DownloadContext context = this->context();
    const download::FileJob job{path, dest, request, digest, static_cast<std::int64_t>(client.file.size()), true};
    auto run = download::makeFileAttempt(context, job, progress, way);
    StdoutCapture out;
    download::AttemptOutcome outcome;
    {
      FailingAllocations failing(failAfter);
      outcome = run->run();
      failedAllocation = allocationFailed();
    }
    out.finish();
    return outcome;
  }

  // A partial file of these bytes with a record saying [0, size) of them is
  // the file's, as an earlier run leaves them.
  void leavePartial(const std::string& bytes, const std::string& identity) {
    writeFile(download::partialPath(dest), bytes);
    download::ProgressRecord record;
    record.size = static_cast<std::int64_t>(client.file.size());
    record.identity = identity;
    UniqueFd fd(::open(download::partialPath(dest).c_str(), O_RDONLY | O_CLOEXEC));
    record.file = *download::fileState(fd.get());
    record.complete.add(0, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(download::writeRecord(download::recordPath(dest), record).ok());
  }

  static constexpr std::int64_t piece = 64 * 1024;
  TempDir dir;
  PlayingClient client;
  FakeClock clock;
  Cancellation cancel;
  hub::Hub hub{"https://hub.test", ""};
  download::QuantProgress progress;
  int connections = 2;
  const std::string path = "big.gguf";
  const std::string dest = dir / "big.gguf";
  const hub::Request request{hub::Method::Get, "https://hub.test/owner/name/resolve/main/big.gguf", {}};
  std::string digest;
  bool failedAllocation = false;
  std::function<int(int)> syncFile;  // empty: the system's
  bool hubAnswered = true;
  std::chrono::seconds patience = download::defaultPatience;
  std::string printed;  // by download()
};

// A whole-body answer to a resumed file is hashed from its own first byte:
// the kept bytes it overwrites never stand in for it, whichever the digest's
// thread read first.
TEST_F(FileLoopTest, AWholeAnswerIsHashedFromItsFirstByte) {
  const std::string truth = client.file;
  std::string damaged = truth;
  for (std::size_t i = 0; i < static_cast<std::size_t>(piece); i += 4096) damaged[i] ^= 1;
  struct Case {
    std::string name;
    std::string kept;   // the partial's first piece, which the record vouches for
    std::string whole;  // what the whole-body answer brings
    bool done;
  };
  const std::vector<Case> cases = {
      {"kept bytes right, answer damaged", truth.substr(0, piece), damaged, false},
      {"kept bytes wrong, answer right", damaged.substr(0, piece), truth, true},
  };
  digest = sha256Hex(truth);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leavePartial(c.kept, "sha256:" + digest);
    client.answer = [&](int) { return Played{.status = 200, .body = c.whole}; };
    auto outcome = attempt();
    if (c.done) {
      EXPECT_EQ(outcome.next, download::AttemptOutcome::Next::Done) << outcome.error;
      EXPECT_EQ(readFile(dest), truth);
    } else {
      EXPECT_EQ(outcome.error, "hash mismatch or computation error");
      EXPECT_FALSE(exists(dest));
      EXPECT_FALSE(exists(download::partialPath(dest)));
    }
    EXPECT_FALSE(exists(download::recordPath(dest)));
    ::unlink(dest.c_str());
  }
}

// The head of a request that a whole-body answer cut arrives in the same
// wake as that answer's: it touches neither the version nor the stop.
TEST_F(FileLoopTest, ALateAnswerOfACutRequestTouchesNothing) {
  struct Case {
    std::string name;
    std::string wholeETag;
    std::optional<std::size_t> wholeBreaksAfter;
    download::AttemptOutcome::Next next;
    std::string identity;  // in the record an unfinished file leaves
  };
  const std::vector<Case> cases = {
      {"whole body of another version", "\"v2\"", std::nullopt, download::AttemptOutcome::Next::Done, ""},
      {"whole body without ETag breaks off", "", 2 * piece, download::AttemptOutcome::Next::Retry, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.requests.clear();
    // 0: the first piece, which names the address and the version; 1: the
    // second piece, answered with the whole body; 2: the third piece, whose
    // head comes with that whole body's.
    client.answer = [&](int index) {
      if (index == 1) return Played{.status = 200, .etag = c.wholeETag, .failAfter = c.wholeBreaksAfter};
      return Played{.status = 206, .etag = "\"v1\""};
    };
    const int chunks = static_cast<int>(piece / client.chunkSize);
    client.script.clear();
    for (int i = 0; i < chunks + 2; ++i) client.script.push_back({0});  // head, chunks, end
    client.script.push_back({1, 2});
    auto outcome = attempt();
    EXPECT_EQ(outcome.next, c.next) << outcome.error;
    ASSERT_GE(client.requests.size(), 3u);
    if (c.next == download::AttemptOutcome::Next::Done) {
      EXPECT_EQ(readFile(dest), client.file);
    } else {
      auto record = download::readRecord(download::recordPath(dest));
      ASSERT_TRUE(record.ok()) << record.error().message;
      EXPECT_EQ(record->identity, c.identity);
    }
    ::unlink(dest.c_str());
    ::unlink(download::partialPath(dest).c_str());
    ::unlink(download::recordPath(dest).c_str());
  }
}

// A whole-body answer that goes on past the file's size is not the file,
// even when the loop looks between its last right byte and the first extra
// one, with every byte of the file on disk.
TEST_F(FileLoopTest, AWholeBodyPastTheFilesSizeIsNotTheFile) {
  const std::string overlong = client.file + std::string(client.chunkSize, 'x');
  client.answer = [&](int) { return Played{.status = 200, .body = overlong}; };
  auto outcome = attempt();
  EXPECT_EQ(outcome.next, download::AttemptOutcome::Next::Retry);
  EXPECT_EQ(outcome.error, fmt::format("server sent more than {} bytes", client.file.size()));
  EXPECT_FALSE(exists(dest));
  EXPECT_FALSE(exists(download::partialPath(dest)));
}

// Short of memory at any step, an attempt ends with "out of memory": never a
// hang, an abort, or a file under its final name that is not the file.
TEST_F(FileLoopTest, OutOfMemoryAtEachStepEndsTheAttempt) {
  if (!failingAllocationsAvailable()) GTEST_SKIP() << "the sanitizers' own operator new is in use";
  digest = sha256Hex(client.file);
  for (auto way : {download::Way::Pieces, download::Way::Stream}) {
    SCOPED_TRACE(way == download::Way::Pieces ? "pieces" : "stream");
    bool failed = true;
    long n = 0;
    for (; failed && n < 20000; ++n) {
      ASSERT_TRUE(removeAll(dir / "big.gguf.tavix-partial").ok());
      ::unlink(dest.c_str());
      ::unlink(download::recordPath(dest).c_str());
      client.requests.clear();
      client.answer = [&](int) { return Played{.status = way == download::Way::Pieces ? 206L : 200L}; };
      const download::AttemptOutcome outcome = attempt(way, n);
      failed = failedAllocation;
      if (failed) {
        ASSERT_EQ(outcome.error, "out of memory") << n;
        EXPECT_NE(outcome.next, download::AttemptOutcome::Next::Done);
        if (way == download::Way::Pieces) {
          EXPECT_FALSE(exists(dest)) << n;
        }
      } else {
        ASSERT_EQ(outcome.next, download::AttemptOutcome::Next::Done) << outcome.error;
        EXPECT_EQ(readFile(dest), client.file);
      }
    }
    EXPECT_FALSE(failed) << "still failing after " << n << " allocations";
  }
}

// The request that finds the download address may take long to answer: it
// is no stalled piece to hand over, and the others wait for it.
TEST_F(FileLoopTest, ASlowFirstAnswerIsNotAStalledPiece) {
  connections = 4;
  digest = sha256Hex(client.file);
  client.onWait = [&] { clock.advance(1s); };
  for (int i = 0; i < 6; ++i) client.script.push_back({});  // six seconds before the first answer
  auto outcome = attempt();
  ASSERT_EQ(outcome.next, download::AttemptOutcome::Next::Done) << outcome.error;
  EXPECT_EQ(readFile(dest), client.file);
  EXPECT_EQ(client.requests.size(), 4u);
}

// A range the server keeps failing is asked again only after its own wait,
// doubling, while the other pieces go on.
TEST_F(FileLoopTest, AFailingRangeBacksOff) {
  client.file = patternBody(8 * piece);
  connections = 2;
  client.onWait = [&] { clock.advance(100ms); };
  std::vector<download::TimePoint> asked;  // of the failing range
  client.answer = [&](int index) {
    if (rangeOf(client.requests[static_cast<std::size_t>(index)]).first != piece) return Played{.etag = "\"v1\""};
    asked.push_back(clock.now());
    return Played{.status = asked.size() <= 4 ? 500L : 206L, .etag = "\"v1\""};
  };
  auto result = download();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(readFile(dest), client.file);
  ASSERT_EQ(asked.size(), 5u);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], 500ms * (1 << (i - 1))) << i;
  }
}

// A failed sync loses the bytes since the last good one: the record goes
// back to what that sync covered, and those bytes are fetched again.
TEST_F(FileLoopTest, AFailedSyncLosesTheBytesItCovered) {
  client.file = patternBody(16 * piece);
  connections = 1;
  client.chunkSize = 4096;
  client.onWait = [&] { clock.advance(100ms); };
  client.answer = [](int) { return Played{.etag = "\"v1\""}; };
  int syncs = 0;
  syncFile = [&](int fd) {
    if (++syncs != 2) return ::fdatasync(fd);
    errno = EIO;
    return -1;
  };
  auto first = attempt();
  EXPECT_EQ(first.next, download::AttemptOutcome::Next::Retry);
  EXPECT_EQ(first.error, "sync " + dest + ": Input/output error");
  auto record = download::readRecord(download::recordPath(dest));
  ASSERT_TRUE(record.ok()) << record.error().message;
  const std::int64_t kept = record->complete.total();
  EXPECT_GT(kept, 0);
  EXPECT_EQ(record->complete.prefix(), kept);
  // The next attempt continues from the last good sync, not from what the
  // failed one claimed.
  client.requests.clear();
  auto second = attempt();
  ASSERT_EQ(second.next, download::AttemptOutcome::Next::Done) << second.error;
  EXPECT_EQ(readFile(dest), client.file);
  ASSERT_FALSE(client.requests.empty());
  EXPECT_EQ(rangeOf(client.requests.front()).first, kept);
}

// A sync that keeps failing ends the download with the system's error after
// a few attempts, instead of fetching the file again and again.
TEST_F(FileLoopTest, ASyncThatKeepsFailingEndsTheDownload) {
  client.file = patternBody(16 * piece);
  client.onWait = [&] { clock.advance(100ms); };
  client.answer = [](int) { return Played{.etag = "\"v1\""}; };
  syncFile = [](int) {
    errno = EIO;
    return -1;
  };
  auto result = download();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "sync " + dest + ": Input/output error");
  std::int64_t asked = 0;
  for (const auto& request : client.requests) {
    auto [start, end] = rangeOf(request);
    asked += end - start;
  }
  EXPECT_LE(asked, 3 * static_cast<std::int64_t>(client.file.size()));
}

// Once every byte is there, the record says so before the final digest, so
// a run killed while it hashes fetches nothing again.
TEST_F(FileLoopTest, TheRecordNamesEveryByteBeforeTheFinalDigest) {
  digest = sha256Hex(client.file);
  std::int64_t recorded = -1;
  syncFile = [&](int fd) {
    // With a digest only the final sync runs: the record stands by then.
    auto record = download::readRecord(download::recordPath(dest));
    recorded = record.ok() ? record->complete.total() : -1;
    return ::fsync(fd);
  };
  auto outcome = attempt();
  ASSERT_EQ(outcome.next, download::AttemptOutcome::Next::Done) << outcome.error;
  EXPECT_EQ(recorded, static_cast<std::int64_t>(client.file.size()));
}

// A hub that goes away for a minute after the file made progress is waited
// for, with growing waits, each on a row of its own; advice about the set-up
// follows only when the hub never answered, on a row of its own too.
TEST_F(FileLoopTest, AnOutageAfterProgressIsWaitedOut) {
  client.file = patternBody(8 * piece);
  digest = sha256Hex(client.file);
  const std::string advice = hub::unreachableHint("https://hub.test/x", false, "https://hub.test");
  const hub::HttpError refused{hub::FailureKind::Transport, "Couldn't connect to server\n" + advice};
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the hub answered in this run" : "the hub never answered");
    ::unlink(dest.c_str());
    client.requests.clear();
    hubAnswered = answered;
    client.onWait = [&] { clock.advance(100ms); };
    std::optional<download::TimePoint> back;  // when the hub is back
    client.answer = [&](int index) {
      if (index == 2 && !back) back = clock.now() + 60s;
      if (back && clock.now() < *back) return Played{.fail = refused};
      return Played{};
    };
    auto result = download();
    ASSERT_TRUE(result.ok()) << result.error().message << printed;
    EXPECT_EQ(readFile(dest), client.file);
    EXPECT_EQ(printed.find("Retry"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nContinuing big.gguf after: Couldn't connect to server (waiting 16s)"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("\\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("(waiting 16s)\n" + advice) != std::string::npos, !answered) << printed;
    EXPECT_EQ(printed.find("HF_ENDPOINT") != std::string::npos, !answered) << printed;
  }
}

// A trickle of a byte a second on every connection keeps bytes, but too
// few: it ends once the patience is over, and says why.
TEST_F(FileLoopTest, ATrickleEndsWithThePatience) {
  patience = 5s;
  client.chunkSize = 1;
  client.answer = [](int) { return Played{.etag = "\"v1\""}; };
  client.onWait = [&] { clock.advance(1s); };
  auto result = download();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "download failed: kept less than 1 MiB in the last 5s");
  EXPECT_LE(clock.now() - download::TimePoint(std::chrono::hours(1000)), 8s);
}

// A version pushed during the download is named as the cause, and the new
// version is fetched once, not once per attempt.
TEST_F(FileLoopTest, AVersionPushedMidDownloadIsNamed) {
  digest = sha256Hex(client.file);
  std::string pushed = client.file;
  pushed[0] ^= 1;
  client.answer = [&](int index) {
    if (index == 0) return Played{.etag = "\"v1\""};
    client.file = pushed;
    return Played{.etag = "\"v2\""};
  };
  auto result = download();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "the file changed on the server during the download: it no longer has the listed digest");
  std::int64_t asked = 0;
  for (const auto& request : client.requests) {
    auto [start, end] = rangeOf(request);
    asked += end - start;
  }
  EXPECT_LE(asked, 2 * static_cast<std::int64_t>(client.file.size()));
  EXPECT_FALSE(exists(dest));
}

}  // namespace
}  // namespace tavix::testing
