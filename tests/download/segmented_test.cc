// Large files over several connections against the fake hub and a second
// host it redirects to: what each host saw, what lands on disk, and how a
// partial file is continued. Sizes are small; the context's thresholds are
// lowered to match.
#include "download/context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/cancel.h"
#include "common/fd.h"
#include "common/fs.h"
#include "common/records.h"
#include "common/text.h"
#include "download/fakes.h"
#include "download/progress_record.h"
#include "download/quant_lock.h"
#include "download/transfer.h"
#include "hub/hub.h"
#include "hub/metadata.h"
#include "support/capture.h"
#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;

const std::string repo = "owner/name";
const std::string path = "big.gguf";
constexpr std::int64_t pieceSize = 256 * 1024;

// Tell a copy of this program started by a test below where to download
// from and into.
constexpr const char* childHubVariable = "SEGMENTED_TEST_CHILD_HUB";
constexpr const char* childFolderVariable = "SEGMENTED_TEST_CHILD_FOLDER";
const std::string selfProgram = "/proc/self/exe";

class SegmentedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    body = patternBody(3 * 1024 * 1024 + 12345);
    startHosts();
    hfToken = "hf_secret";
  }

  // Fresh hosts serving the file; the hub's answers go at most `rate` bytes
  // per second per connection (0: no limit).
  void startHosts(std::int64_t rate = 0, std::int64_t totalRate = 0, int maxBodies = 0,
                  const std::string& busyRetryAfter = "") {
    // Closing the client's idle connections first lets the old hosts stop
    // at once.
    client = hub::makeClient(hub::downloadLimits());
    hub.reset();
    cdn.reset();
    hub = std::make_unique<FakeHub>(FakeHubOptions{.bytesPerSecond = rate,
                                                   .totalBytesPerSecond = totalRate,
                                                   .maxBodies = maxBodies,
                                                   .busyRetryAfter = busyRetryAfter});
    cdn = std::make_unique<FakeHub>(FakeHubOptions{.bindHost = "127.0.0.2"});
    for (FakeHub* site : {hub.get(), cdn.get()}) {
      site->addFile(repo, path, body);
      // One answered request proves the server loop runs (see TransferHubTest).
      hub::getFileSize(*client, hub::Hub(site->baseURL(), ""), repo, "warm-up");
      site->clearLog();
    }
  }

  // The hub answers every file request with a redirect to the second host.
  void redirectToCdn() {
    Fault redirect;
    redirect.redirectTo = cdn->baseURL() + "/cdn/" + repo + "/" + path;
    hub->addFault(FakeHub::resolvePath(repo, path), redirect);
  }

  std::string cdnPath() const { return "/cdn/" + repo + "/" + path; }
  std::string dest() const { return dir / path; }
  std::int64_t size() const { return static_cast<std::int64_t>(body.size()); }

  Result<std::int64_t> download(bool digestKnown = true) {
    return downloadFrom(hub->baseURL(), dir.path(), digestKnown);
  }

  // The file from the hub at baseURL into folder.
  Result<std::int64_t> downloadFrom(const std::string& baseURL, const std::string& folder, bool digestKnown = true) {
    site_ = hub::Hub(baseURL, hfToken);
    download::DownloadContext context{.api = *client,
                                      .transfers = *client,
                                      .hub = site_,
                                      .cancel = *cancel,
                                      .clock = *timing,
                                      .connections = connections,
                                      .largeFrom = 1024 * 1024,
                                      .pieceSize = piece,
                                      .tuning = tuning};
    return download::downloadFileDirect(context, repo, path, folder, digestKnown ? sha256Hex(body) : "", size(),
                                        progress);
  }

  // How to run download() in another process: a fresh start of this test
  // program that runs only DISABLED_DownloadInAChild, against this test's hub
  // and into its folder. A fork() of this threaded process would do, but the
  // forked child hangs under AddressSanitizer.
  RunOptions childDownload() const {
    RunOptions options;
    options.args = {"--gtest_filter=SegmentedTest.DISABLED_DownloadInAChild", "--gtest_also_run_disabled_tests"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view variable = *entry;
      auto equals = variable.find('=');
      // Sharding or output settings meant for this run would misdirect the child.
      if (equals == std::string_view::npos || variable.starts_with("GTEST_")) continue;
      options.env.emplace(variable.substr(0, equals), variable.substr(equals + 1));
    }
    options.env[childHubVariable] = hub->baseURL();
    options.env[childFolderVariable] = dir.path();
    return options;
  }

  // A record saying that [0, upTo) of the file is on disk, beside a partial
  // file of those bytes (or of `other` bytes of that length, as another
  // version of the file would have left).
  void leavePartial(std::int64_t upTo, const std::string& identity, std::optional<char> other = std::nullopt) {
    std::string partial =
        other ? std::string(static_cast<std::size_t>(upTo), *other) : body.substr(0, static_cast<std::size_t>(upTo));
    writeFile(dest(), partial);
    download::ProgressRecord record;
    record.size = size();
    record.identity = identity;
    record.file = stateOf(dest());
    record.complete.add(0, upTo);
    ASSERT_TRUE(download::writeRecord(download::recordPath(dest()), record).ok());
  }

  // What a record written now would say of the file at path.
  static download::FileState stateOf(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto state = download::fileState(fd.get());
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : download::FileState{};
  }

  std::string body;
  std::unique_ptr<FakeHub> hub, cdn;
  std::unique_ptr<hub::HttpClient> client = hub::makeClient(hub::downloadLimits());
  FakeClock clock;
  TempDir dir;
  std::unique_ptr<Cancellation> cancel = std::make_unique<Cancellation>();
  std::string hfToken;
  int connections = 4;
  // The clock and times of the decisions that depend on time: the tests that
  // check those run on the real clock with shorter times.
  download::Clock* timing = &clock;
  download::PieceTuning tuning;
  std::int64_t piece = pieceSize;
  download::QuantProgress progress;

 private:
  hub::Hub site_{"", ""};
};

// The hub is asked once; the ranges go to the address it redirects to, four
// at once, without the token; with one connection a single ranged request.
TEST_F(SegmentedTest, PiecesGoToTheResolvedHostOverSeveralConnections) {
  redirectToCdn();
  for (int count : {4, 1}) {
    SCOPED_TRACE(count);
    connections = count;
    hub->clearLog();
    cdn->clearLog();
    ::unlink(dest().c_str());
    if (count > 1) cdn->holdRangesUntil(count, 10s, 1);
    const std::int64_t sentBefore = cdn->bytesSent();

    StdoutCapture out;
    auto result = download();
    out.finish();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, size());
    EXPECT_EQ(readFile(dest()), body);
    EXPECT_FALSE(exists(download::recordPath(dest())));

    auto atHub = hub->requestsTo(FakeHub::resolvePath(repo, path));
    ASSERT_EQ(atHub.size(), 1u);
    EXPECT_EQ(atHub[0].header("Authorization"), "Bearer hf_secret");
    auto atCdn = cdn->requestsTo(cdnPath());
    const std::size_t pieces = count == 1 ? 1 : static_cast<std::size_t>((size() + pieceSize - 1) / pieceSize);
    ASSERT_EQ(atCdn.size(), pieces);
    for (const auto& request : atCdn) {
      EXPECT_EQ(request.headerCount("Authorization"), 0);
      EXPECT_TRUE(request.header("Range").starts_with("bytes=")) << request.header("Range");
    }
    if (count == 1) {
      EXPECT_EQ(atCdn[0].header("Range"), fmt::format("bytes=0-{}", size() - 1));
    } else {
      EXPECT_EQ(cdn->maxRangesInFlight(), count);
    }
    EXPECT_EQ(cdn->bytesSent() - sentBefore, size());
    cdn->holdRangesUntil(0);
  }
}

// Faults of one answer: the file is right in the end, and no byte was fetched
// twice except where a connection broke.
TEST_F(SegmentedTest, FaultyAnswers) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;  // taken in turn, each for its number of times
    bool atCdn;                 // the faults are on the second host, else on the hub
    bool digestKnown;           // without a digest nothing would catch misplaced bytes
    int hubGets;
  };
  Fault ignoresRange;
  ignoresRange.ignoreRange = true;
  Fault wrongRange;
  wrongRange.wrongContentRange = true;
  wrongRange.times = 2;
  Fault drop;
  drop.dropAfter = 100000;
  drop.times = 1;
  Fault expired;
  expired.status = 403;
  expired.times = 1;
  Fault answeredOnce;
  answeredOnce.times = 1;
  // With a digest the digest decides: a weak ETag does not say the file changed.
  Fault weakETag;
  weakETag.etag = "W/\"weak\"";
  weakETag.everyOther = true;
  Fault laterIgnoresRange = ignoresRange;
  laterIgnoresRange.latency = 300ms;  // the other connections all ask first
  const std::vector<Case> cases = {
      {"server ignores Range", {ignoresRange}, false, false, 1},
      // The address counts as found only once an answer fits the request.
      {"wrong Content-Range", {wrongRange}, true, false, 3},
      {"connection dropped mid-piece", {drop}, true, true, 1},
      {"weak ETag on every other answer", {weakETag}, true, true, 1},
      {"resolved address answers 403", {expired}, true, true, 2},
      // Several connections get the whole body at once: one takes it.
      {"resolved address ignores Range", {answeredOnce, laterIgnoresRange}, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHosts();
    FakeHub& faulty = c.atCdn ? *cdn : *hub;
    for (const Fault& fault : c.faults) faulty.addFault(c.atCdn ? cdnPath() : FakeHub::resolvePath(repo, path), fault);
    if (c.atCdn) redirectToCdn();
    ::unlink(dest().c_str());

    StdoutCapture out;
    auto result = download(c.digestKnown);
    std::string printed = out.finish();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(readFile(dest()), body);
    EXPECT_EQ(printed.find("Retry"), std::string::npos) << printed;
    int hubGets = 0;
    for (const auto& r : hub->requestsTo(FakeHub::resolvePath(repo, path))) hubGets += r.method == "GET";
    EXPECT_EQ(hubGets, c.hubGets);
    if (c.name == "connection dropped mid-piece") {
      EXPECT_EQ(cdn->bytesSent(), size());
    }
    if (c.name == "resolved address ignores Range") {
      // The first range and at least two that got the whole body together.
      EXPECT_GE(cdn->requestsTo(cdnPath()).size(), 3u);
    }
  }
}

// A server that serves, however badly, is served to the end: what ends a
// download is a lack of progress, not a count of failed requests.
TEST_F(SegmentedTest, KeepsGoingWhileTheServerServes) {
  struct Case {
    std::string name;
    int maxBodies = 0;
    std::string retryAfter;
    std::optional<Fault> fault;
  };
  Fault closedEarly;
  closedEarly.dropAfter = 100000;
  Fault shortByOne;
  shortByOne.dropBeforeEnd = 1;
  shortByOne.firstAskOnly = true;
  const std::vector<Case> cases = {
      {"two answers at once, the others refused", 2, "", std::nullopt},
      {"two answers at once, the others asked to come back", 2, "1", std::nullopt},
      {"every answer closed early", 0, "", closedEarly},
      {"every piece reset one byte before its end", 0, "", shortByOne},
  };
  for (int count : {download::adaptConnections, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (count == 1 ? ", one connection" : ", adapting"));
      connections = count;
      startHosts(0, 0, c.maxBodies, c.retryAfter);
      if (c.fault) hub->addFault(FakeHub::resolvePath(repo, path), *c.fault);
      ::unlink(dest().c_str());
      StdoutCapture out;
      auto result = download();
      out.finish();
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(readFile(dest()), body);
    }
  }
}

// A file being assembled never has the name a finished file has: a run
// killed at any moment leaves nothing that a later run could take for the
// file by its size.
TEST_F(SegmentedTest, APartialFileNeverHasTheFilesName) {
  startHosts(1024 * 1024);
  // A full-size partial file without its record, as a run killed before its
  // first record leaves it: nothing of it is trusted.
  writeFile(download::partialPath(dest()), std::string(body.size(), '\0'));
  std::atomic<bool> sawName = false;
  std::atomic<bool> over = false;
  std::thread watcher([&] {
    while (!over && hub->bytesSent() < size()) {
      if (exists(dest())) sawName = true;
      std::this_thread::sleep_for(2ms);
    }
  });
  StdoutCapture out;
  auto result = download(false);
  out.finish();
  over = true;
  watcher.join();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(sawName);
  EXPECT_EQ(readFile(dest()), body);
  EXPECT_FALSE(exists(download::partialPath(dest())));
  EXPECT_FALSE(exists(download::recordPath(dest())));
}

// A model whose last tensor runs past its end: without a digest it never
// takes its name, with a matching one it does, with a warning.
TEST_F(SegmentedTest, ABrokenModelInPiecesIsRefusedUnlessItsDigestMatched) {
  testing::GgufWriter model;
  model.string("general.architecture", "llama").tensor("t", {3 * 256 * 1024});
  body = model.bytes();
  body.pop_back();
  startHosts();

  StdoutCapture refusedOut;
  auto refused = download(false);
  refusedOut.finish();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with(
      "download failed after 3 retries: not a valid GGUF file: tensor \"t\"'s 3145728 bytes at offset 0 run past "
      "the end of the file"))
      << refused.error().message;
  for (const auto& name : {dest(), download::partialPath(dest()), download::recordPath(dest())}) {
    EXPECT_FALSE(exists(name)) << name;
  }

  StdoutCapture warnedOut;
  auto warned = download(true);
  const std::string printed = warnedOut.finish();
  ASSERT_TRUE(warned.ok()) << warned.error().message;
  EXPECT_EQ(readFile(dest()), body);
  EXPECT_TRUE(testing::contains(printed, "Warning: big.gguf does not read as a GGUF model: tensor \"t\"'s")) << printed;
}

// The quant folder swapped for a link to a person's folder in the middle of
// a download: the record, the removal of a failed file and every later
// attempt stay in the folder the download opened, or refuse the link.
TEST_F(SegmentedTest, NothingIsWrittenOrDeletedThroughASwappedFolder) {
  startHosts(512 * 1024);
  Fault wrong;
  wrong.wrongBytes = true;
  hub->addFault(FakeHub::resolvePath(repo, path), wrong);
  const std::string quant = dir / ".incomplete_big";
  const std::string person = dir / "person";
  ASSERT_TRUE(makeDirs(person).ok());
  const std::vector<std::string> names = {path, download::recordPath(path), download::partialPath(path)};
  for (const auto& name : names) writeFile(person + "/" + name, "mine: " + name);

  std::thread swapper([&] {
    // Bounded, so that a download that fails before its first byte ends the test.
    for (int i = 0; i < 5000 && (hub->bytesSent() == 0 || !exists(download::recordPath(quant + "/" + path))); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(::rename(quant.c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(person.c_str(), quant.c_str()), 0);
  });
  StdoutCapture out;
  auto result = downloadFrom(hub->baseURL(), quant);
  out.finish();
  swapper.join();
  EXPECT_FALSE(result.ok());
  for (const auto& name : names) EXPECT_EQ(readFile(person + "/" + name), "mine: " + name) << name;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(person)) ++count;
  EXPECT_EQ(count, names.size());
}

// A rate limit on a ranged request ends the attempt: the next one comes after
// the wait the answer named, and what was complete is not fetched again.
TEST_F(SegmentedTest, ARateLimitIsWaitedOut) {
  redirectToCdn();
  Fault limit;
  limit.status = 429;
  limit.times = 1;
  limit.extraHeaders = {{"Retry-After", "7"}};
  cdn->addFault(cdnPath(), limit);

  StdoutCapture out;
  auto result = download();
  std::string printed = out.finish();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(readFile(dest()), body);
  EXPECT_NE(printed.find("Retry 1/3 for big.gguf... (the hub asked to wait 7s)"), std::string::npos) << printed;
  EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{7000ms}));
  EXPECT_EQ(cdn->bytesSent(), size());
}

// What is on disk with a matching record is not fetched again; a record of
// other bytes (another digest, or no identity) means starting from zero.
TEST_F(SegmentedTest, ContinuesOnlyAMatchingRecord) {
  const std::int64_t half = size() / 2;
  struct Case {
    std::string name;
    std::string identity;
    std::int64_t served;
  };
  const std::vector<Case> cases = {
      {"same digest", "sha256:" + sha256Hex(body), size() - half},
      {"other digest", "sha256:" + sha256Hex("other"), size()},
      {"no identity", "", size()},
  };
  for (int count : {4, 1}) {
    connections = count;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", connections " + std::to_string(count));
      // Bytes of another file, unless the record is this one's: a resume would keep them.
      leavePartial(half, c.identity,
                   c.identity != "sha256:" + sha256Hex(body) ? std::optional<char>('x') : std::nullopt);
      std::int64_t before = hub->bytesSent();
      StdoutCapture out;
      auto result = download();
      const std::string printed = out.finish();
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(readFile(dest()), body);
      EXPECT_EQ(hub->bytesSent() - before, c.served);
      // A file that continues says so, once, before its progress.
      const bool resumes = c.served < size();
      EXPECT_EQ(printed.starts_with("Resuming big.gguf: 1.58 MB / 1.51 MiB of 3.16 MB / 3.01 MiB kept\n"), resumes)
          << printed;
      EXPECT_FALSE(exists(download::recordPath(dest())));
    }
  }
}

// A resumed file whose server answers the range with the whole body is hashed
// again from its first byte: the bytes kept from before must not stand in for
// the ones that overwrote them.
TEST_F(SegmentedTest, AWholeAnswerIsHashedFromItsFirstByte) {
  const std::int64_t half = size() / 2;
  const std::string truth = body;
  for (std::int64_t i = 0; i < half; i += 4096) body[static_cast<std::size_t>(i)] ^= 1;
  startHosts();  // serving the damaged bytes
  body = truth;
  leavePartial(half, "sha256:" + sha256Hex(body));
  Fault ignoresRange;
  ignoresRange.ignoreRange = true;
  ignoresRange.latency = 300ms;  // time enough to hash what was kept
  hub->addFault(FakeHub::resolvePath(repo, path), ignoresRange);

  StdoutCapture out;
  auto result = download();
  out.finish();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "download failed after 3 retries: hash mismatch or computation error");
  EXPECT_FALSE(exists(dest()));
}

// Without a digest a strong ETag ties the partial file to the server's bytes:
// If-Range continues it while the ETag holds, and starts over when it changed.
TEST_F(SegmentedTest, WithoutADigestTheETagDecides) {
  const std::int64_t half = size() / 2;
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same ETag" : "changed ETag");
    leavePartial(half, same ? "etag:\"" + sha256Hex(body) + "\"" : "etag:\"old\"",
                 same ? std::nullopt : std::optional<char>('x'));
    hub->clearLog();
    std::int64_t before = hub->bytesSent();
    StdoutCapture out;
    auto result = download(false);
    out.finish();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(readFile(dest()), body);
    EXPECT_EQ(hub->bytesSent() - before, same ? size() - half : size());
    auto first = hub->requestsTo(FakeHub::resolvePath(repo, path)).front();
    EXPECT_EQ(first.header("If-Range"), same ? "\"" + sha256Hex(body) + "\"" : "\"old\"");
  }
}

// A cancel keeps the partial file and its record; the next call continues it.
TEST_F(SegmentedTest, CancelThenContinue) {
  startHosts(2 * 1024 * 1024);
  std::thread canceller([this] {
    // A third, and what the four connections may have in flight beyond it:
    // bytes still on their way when the cancel comes are not written.
    while (hub->bytesSent() < size() / 3 + 4 * 256 * 1024) std::this_thread::sleep_for(5ms);
    cancel->request();
  });
  StdoutCapture out;
  auto first = download();
  canceller.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "download cancelled");
  auto record = download::readRecord(download::recordPath(dest()));
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_GE(record->complete.total(), size() / 3);

  const std::int64_t before = hub->bytesSent();
  cancel = std::make_unique<Cancellation>();
  auto second = download();
  out.finish();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(readFile(dest()), body);
  // The cancelled connections may still have handed a chunk each to the
  // network after the first call returned.
  EXPECT_LE(hub->bytesSent() - before, size() - record->complete.total() + 4 * 65536);
}

// A process killed mid-file: its record and bytes let the next run fetch
// well under the whole file again.
TEST_F(SegmentedTest, KilledMidFileThenRerun) {
  startHosts(256 * 1024);

  Child child(selfProgram, childDownload());
  // Kill once the record says a third is on disk.
  for (int i = 0; i < 2000; ++i) {
    auto record = download::readRecord(download::recordPath(dest()));
    if (record.ok() && record->complete.total() >= size() / 3) break;
    std::this_thread::sleep_for(5ms);
  }
  child.signal(SIGKILL);
  RunResult killed = child.wait();
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;

  const std::int64_t before = hub->bytesSent();
  StdoutCapture out;
  auto result = download();
  out.finish();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(readFile(dest()), body);
  EXPECT_LE(hub->bytesSent() - before, size() * 2 / 3);
}

// A full disk ends the file at once with the write error; the record stays so
// a later run continues, and no second attempt is made.
TEST_F(SegmentedTest, FullDiskStopsAndKeepsTheRecord) {
  RunOptions options = childDownload();
  options.fileSizeLimit = 1 << 20;
  RunResult run = runProgram(selfProgram, options);
  EXPECT_EQ(readFile(dir / "report"), "write " + dest() + ": File too large") << run.out << run.err;
  auto record = download::readRecord(download::recordPath(dest()));
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_GT(record->complete.total(), 0);
  EXPECT_EQ(run.out.find("Retry"), std::string::npos) << run.out;
}

// The child's half of the two tests above, in the process they start: the
// download, from their hub into their folder, its outcome left in "report"
// there.
TEST_F(SegmentedTest, DISABLED_DownloadInAChild) {
  const char* hubURL = std::getenv(childHubVariable);
  const char* folder = std::getenv(childFolderVariable);
  ASSERT_TRUE(hubURL != nullptr && folder != nullptr) << "runs only when a test above starts it";
  auto result = downloadFrom(hubURL, folder);
  writeFile(std::string(folder) + "/report", result.ok() ? "ok" : result.error().message);
}

// What the server sent more than once, in bytes: the answers' ranges added
// up, less the bytes they cover together.
std::int64_t sentTwice(const std::vector<std::pair<std::int64_t, std::int64_t>>& served) {
  download::RangeSet covered;
  std::int64_t sum = 0;
  for (auto [start, end] : served) {
    sum += end - start;
    covered.add(start, end);
  }
  return sum - covered.total();
}

// A piece whose connection crawls, or stops, is handed to another connection
// long before any guard runs out: the file is right, and the server sent
// again at most what the slow connection had in flight when it was cut.
TEST_F(SegmentedTest, ASlowOrStalledRangeIsTakenOver) {
  Fault slow;
  slow.rangeFrom = 0;
  slow.bytesPerSecond = 32 * 1024;  // a 1/32 of the others
  Fault stalled;
  stalled.rangeFrom = 0;
  stalled.stallAfter = 65536;
  stalled.stallFor = 120s;
  timing = &download::systemClock();
  tuning.slowAfter = 100ms;
  tuning.stallAfter = 300ms;
  tuning.minSplit = 16 * 1024;
  for (const auto& [name, fault] : {std::pair{"slow", slow}, std::pair{"stalled", stalled}}) {
    SCOPED_TRACE(name);
    startHosts(1024 * 1024);
    hub->addFault(FakeHub::resolvePath(repo, path), fault);
    // No guard of the client's would end the stalled answer within the test.
    hub::ClientLimits limits = hub::downloadLimits();
    limits.stall = 1h;
    client = hub::makeClient(limits);
    ::unlink(dest().c_str());

    StdoutCapture out;
    auto result = download();
    out.finish();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(readFile(dest()), body);
    // Some ranges were asked for again: the cut piece's rest.
    auto asked = hub->requestsTo(FakeHub::resolvePath(repo, path));
    EXPECT_GT(asked.size(), static_cast<std::size_t>((size() + pieceSize - 1) / pieceSize));
    client = hub::makeClient(hub::downloadLimits());  // its idle connections closed, the hub stops at once
    hub->stop();                                      // every answer ends, the cut one included
    // Each piece cut short (handed over, or split for an idle connection)
    // may have had one chunk of the server's in flight, which the next
    // connection asks for again; nothing else is sent twice.
    const auto cuts = static_cast<std::int64_t>(asked.size()) - (size() + pieceSize - 1) / pieceSize;
    EXPECT_LE(sentTwice(hub->served()), cuts * 65536);
  }
}

// Connections are added while each one adds its share of the rate: where the
// server limits every connection, the count grows; where the link as a whole
// is the limit, it stays where it started.
TEST_F(SegmentedTest, ConnectionsGrowOnlyWhereEachIsLimited) {
  connections = download::adaptConnections;
  timing = &download::systemClock();
  // A window long enough, and a bar halfway between what the two links
  // give (the rate doubles, or stays), so that a busy machine's hiccups do
  // not decide.
  tuning.settle = 100ms;
  tuning.window = 1s;
  tuning.gain = 0.5;
  tuning.startConnections = 2;  // few, so that both growing and staying show
  piece = 32 * 1024;
  tuning.requestsPerSecond = 1000;  // pieces this small go faster than the ceiling of real ones
  struct Case {
    std::string name;
    std::int64_t perConnection, total;
    int atLeast, atMost;  // ranges in flight at once, at the most
  };
  const std::vector<Case> cases = {
      {"each connection limited", 128 * 1024, 0, 8, 16},
      {"the link limited", 0, 512 * 1024, 1, 2 * tuning.startConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHosts(c.perConnection, c.total);
    ::unlink(dest().c_str());
    StdoutCapture out;
    auto result = download();
    out.finish();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(readFile(dest()), body);
    EXPECT_GE(hub->maxRangesInFlight(), c.atLeast);
    EXPECT_LE(hub->maxRangesInFlight(), c.atMost);
    EXPECT_EQ(sentTwice(hub->served()), 0);
  }
}

TEST(QuantLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = download::lockQuantFolder(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = download::lockQuantFolder(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "another tavix is downloading this quant into " + dir.path());
  first->close();
  EXPECT_TRUE(download::lockQuantFolder(dir.path()).ok());
}

TEST(ConnectionsTest, ReadsTavixConnections) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "0"},  // adapt
      {"", "0"},
      {"1", "1"},
      {"16", "16"},
      {"0", "invalid TAVIX_CONNECTIONS \"0\": expected a whole number from 1 to 16"},
      {"17", "invalid TAVIX_CONNECTIONS \"17\": expected a whole number from 1 to 16"},
      {"4x", "invalid TAVIX_CONNECTIONS \"4x\": expected a whole number from 1 to 16"},
      {"-2", "invalid TAVIX_CONNECTIONS \"-2\": expected a whole number from 1 to 16"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    auto connections = download::connectionSetting(value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(connections.ok() ? std::to_string(*connections) : connections.error().message, expected);
  }
}

TEST(PatienceTest, ReadsTavixPatience) {
  const std::string refused = "\": expected whole seconds from 0 to 604800";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "600"},
      {"", "600"},
      {"0", "0"},
      {"5", "5"},
      {"604800", "604800"},
      {"604801", "invalid TAVIX_PATIENCE \"604801" + refused},
      {"-1", "invalid TAVIX_PATIENCE \"-1" + refused},
      {"10s", "invalid TAVIX_PATIENCE \"10s" + refused},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    auto patience = download::patienceSetting(value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(patience.ok() ? std::to_string(patience->count()) : patience.error().message, expected);
  }
}

}  // namespace
}  // namespace tavix::testing
