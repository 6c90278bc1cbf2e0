// End-to-end runs of the real binary against a hub whose file answers go
// wrong in ways that would leave a wrong model, fill the disk, ignore a
// Ctrl-C or abort for lack of memory. Large files are just past the size
// that is fetched in pieces over several connections, and served from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "download/context.h"
#include "download/progress_record.h"
#include "support/fake_hub.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::contains;
using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::Fault;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::sha256OfFile;
using testing::tavixBinary;
using testing::TempDir;

const std::string kRepo = "owner/model";
const std::string kFile = "big-Q4_K_M.gguf";
const std::string kFolder = ".incomplete_big-q4_k_m";
const std::string kModel = "big-q4_k_m.gguf";
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// Fetched in pieces, and not a whole number of them.
constexpr std::int64_t kLarge = download::largeFileSize + 12345;

// Bytes [offset, offset + length) of the served file; other versions are
// these bytes changed, as the fake hub's wrongBytes changes them.
std::string fileBytes(std::int64_t offset, std::int64_t length, bool otherVersion = false) {
  std::string out(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) {
    auto byte = static_cast<char>((static_cast<std::uint64_t>(offset + i) * 0x9E3779B97F4A7C15ull) >> 56);
    out[static_cast<std::size_t>(i)] = otherVersion ? static_cast<char>(byte ^ 0x5a) : byte;
  }
  return out;
}

void append(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr) << path;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// Writes the file's first `length` bytes to path in steps, never all in memory.
void writeFileBytes(const std::string& path, std::int64_t length, bool otherVersion = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::truncate(path.c_str(), 0);
  for (std::int64_t at = 0; at < length; at += 8 * kMiB)
    append(path, fileBytes(at, std::min(8 * kMiB, length - at), otherVersion));
}

void setSize(const std::string& path, std::int64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

// The record a run would have left beside the partial file as it stands now:
// its identity and the ranges it claims are on disk.
void leaveRecord(const std::string& partial, const std::string& identity,
                 std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
  download::ProgressRecord record;
  record.size = kLarge;
  record.identity = identity;
  for (auto [start, end] : ranges) record.complete.add(start, end);
  UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << partial;
  auto state = download::fileState(fd.get());
  ASSERT_TRUE(state.ok());
  record.file = *state;
  ASSERT_TRUE(download::writeRecord(download::recordPath(partial), record).ok());
}

class DownloadFaultsRun : public testing::HubRunTest {
 protected:
  // The large file on disk, made once for every test of a run.
  static void SetUpTestSuite() {
    largeDir_ = new TempDir;
    writeFileBytes(largePath(), kLarge);
    largeDigest_ = new std::string(sha256OfFile(largePath()));
  }
  static void TearDownTestSuite() {
    delete largeDir_;
    delete largeDigest_;
  }
  static std::string largePath() { return *largeDir_ / "served.gguf"; }
  static const std::string& largeDigest() { return *largeDigest_; }

  // The large file in the repository; without a digest when the listing has
  // no LFS entry and the per-file lookup answers 404.
  static void serveLarge(FakeHub& h, bool digestKnown) {
    FakeFile file{.path = kFile, .diskPath = largePath(), .sha256 = largeDigest()};
    file.metadata = file.lfs = digestKnown;
    h.addFile(kRepo, std::move(file));
  }

  // What went wrong with a large file, and how the run must end.
  struct WrongFileCase {
    std::string what;
    bool digestKnown;
    std::vector<Fault> faults;                           // on the file's GETs
    std::function<void(const std::string&)> leftBefore;  // given the partial's path; may be empty
    int exitCode;
    std::string printed;
  };
  // Each case ends with a model of exactly the served file's bytes, or with none.
  void expectNoWrongFile(const std::vector<WrongFileCase>& cases);

  // A file answered with more than it holds.
  struct OverlongCase {
    std::string what;
    bool large;
    bool digestKnown;
    Fault fault;  // on the file's GETs
  };
  // Each case fails, saying the server sent too much, and no file of the run
  // ever grows past the known size.
  void expectNoFullDisk(const std::vector<OverlongCase>& cases);

  // Runs against h with TAVIX_PATIENCE=patience, expecting the file given
  // up: status 1, `printed` in the output, no model. Returns the seconds it ran.
  double expectGivenUp(const FakeHub& h, const std::string& patience, const std::string& printed);

  // Each address-space limit ends the run with the model or a message, never
  // an abort.
  void expectNoAbort(const std::vector<long>& limits);

  // A run choosing the one quant, against h, in folder w, with four
  // connections for a large file.
  RunOptions runIn(const FakeHub& h, const TempDir& w, std::string stdinText = "\n") {
    RunOptions o = options({kRepo, "1"}, std::move(stdinText));
    o.env["HF_ENDPOINT"] = h.baseURL();
    o.env["TAVIX_CONNECTIONS"] = "4";
    o.cwd = w.path();
    return o;
  }

 private:
  static inline TempDir* largeDir_ = nullptr;
  static inline std::string* largeDigest_ = nullptr;
};

void DownloadFaultsRun::expectNoWrongFile(const std::vector<WrongFileCase>& cases) {
  for (const WrongFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub h;
    TempDir w;
    serveLarge(h, c.digestKnown);
    for (const Fault& fault : c.faults) h.addFault(FakeHub::resolvePath(kRepo, kFile), fault);
    if (c.leftBefore) c.leftBefore(w / (kFolder + "/" + kFile));

    RunResult r = runProgram(tavixBinary(), runIn(h, w));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
    const std::string model = w / kModel;
    if (c.exitCode == 0) {
      EXPECT_EQ(std::filesystem::file_size(model), static_cast<std::uintmax_t>(kLarge));
      EXPECT_EQ(sha256OfFile(model), largeDigest());
    } else {
      EXPECT_FALSE(exists(model));
    }
  }
}

// Whatever a server or an earlier run did, the run ends with a model whose
// bytes are exactly the served file, or with none.
TEST_F(DownloadFaultsRun, NoWrongFileLandsUnderTheFinalName) {
  const std::string etag = "etag:\"" + largeDigest() + "\"";
  const std::int64_t half = kLarge / 2;
  const std::string saved = "Saved as " + kModel;
  expectNoWrongFile({
      {"every other ranged answer comes from another version",
       false,
       {{.method = "GET", .everyOther = true, .wrongBytes = true, .etag = "\"another-version\""}},
       nullptr,
       1,
       "the file changed on the server during the download"},
      {"a resumed file's server ignores If-Range and sends the new version's ranges",
       false,
       {{.method = "GET", .ignoreIfRange = true}},
       [&](const std::string& partial) {
         writeFileBytes(partial, half, true);
         leaveRecord(partial, "etag:\"old-version\"", {{0, half}});
       },
       0,
       saved},
      {"the partial was replaced by zeros of the recorded size",
       false,
       {},
       [&](const std::string& partial) {
         setSize(partial, kLarge);
         leaveRecord(partial, etag, {{0, kLarge}});
         struct stat before {};
         ::stat(partial.c_str(), &before);
         ::unlink(partial.c_str());
         setSize(partial, kLarge);
         // A copy made in the same clock tick could carry the same time.
         timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
         ::utimensat(AT_FDCWD, partial.c_str(), times, 0);
       },
       0,
       saved},
      {"the partial was emptied",
       false,
       {},
       [&](const std::string& partial) {
         setSize(partial, kLarge);
         leaveRecord(partial, etag, {{0, kLarge}});
         ::truncate(partial.c_str(), 0);
       },
       0,
       saved},
      {"the partial runs past the file's end",
       true,
       {},
       [&](const std::string& partial) {
         writeFileBytes(partial, half);
         setSize(partial, kLarge);
         append(partial, std::string(static_cast<std::size_t>(kMiB), 't'));
         leaveRecord(partial, "sha256:" + largeDigest(), {{0, half}});
       },
       0,
       saved},
  });
}

// A whole-body answer longer than the known size is not the file, even when
// its first bytes are.
TEST_F(DownloadFaultsRun, AWholeBodyLongerThanTheFileFailsTheAttempt) {
  expectNoWrongFile({
      {"ranged requests get the whole file and 1 MiB more",
       false,
       {{.method = "GET", .ignoreRange = true, .extraBytes = static_cast<std::size_t>(kMiB)}},
       nullptr,
       1,
       fmt::format("server sent more than {} bytes", kLarge)},
  });
}

void DownloadFaultsRun::expectNoFullDisk(const std::vector<OverlongCase>& cases) {
  for (const OverlongCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub h;
    TempDir w;
    const std::int64_t size = c.large ? kLarge : kMiB;
    if (c.large) {
      serveLarge(h, c.digestKnown);
    } else {
      FakeFile file{.path = kFile, .content = fileBytes(0, kMiB)};
      file.metadata = file.lfs = c.digestKnown;
      h.addFile(kRepo, std::move(file));
    }
    h.addFault(FakeHub::resolvePath(kRepo, kFile), c.fault);

    RunOptions o = runIn(h, w);
    // A write past the known size would fail with "File too large".
    o.fileSizeLimit = size;
    RunResult r = runProgram(tavixBinary(), o);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(contains(r.out, fmt::format("server sent more than {} bytes", size))) << r.out;
    EXPECT_FALSE(contains(r.out, "File too large")) << r.out;
    EXPECT_FALSE(exists(w / kModel));
    // Nothing the server sent stays for the next run to take for the file.
    RunResult again = runProgram(tavixBinary(), o);
    EXPECT_EQ(again.exitCode, 1) << again.out;
    EXPECT_FALSE(exists(w / kModel));
  }
}

constexpr std::size_t kGiB = std::size_t{1} << 30;

// A known size caps what is written, compressed or not.
TEST_F(DownloadFaultsRun, NoServerFillsTheDisk) {
  expectNoFullDisk({
      {"a 1 MiB file comes as gzip inflating to 1 GiB", false, false, {.method = "GET", .gzipInflatesTo = kGiB}},
      {"a 1 MiB file comes with 133 MiB",
       false,
       true,
       {.method = "GET", .extraBytes = static_cast<std::size_t>(132 * kMiB)}},
  });
}

// The same in pieces, and with a digest known: the overflow is the failure
// reported, not the digest of the bytes within the size.
TEST_F(DownloadFaultsRun, NoServerFillsTheDiskInPieces) {
  const Fault largeGzip{.method = "GET", .ignoreRange = true, .gzipInflatesTo = kGiB};
  expectNoFullDisk({
      {"ranged requests get gzip inflating to 1 GiB, no digest", true, false, largeGzip},
      {"ranged requests get gzip inflating to 1 GiB, digest", true, true, largeGzip},
      {"a 1 MiB file with a digest comes as gzip inflating to 1 GiB",
       false,
       true,
       {.method = "GET", .gzipInflatesTo = kGiB}},
  });
}

// One Ctrl-C ends every wait: for a rate limit's time, for response headers
// the server holds. The run then cancels as during a transfer, and asks
// nothing more of the hub.
TEST_F(DownloadFaultsRun, OneCtrlCEndsEveryWait) {
  struct Case {
    std::string what;
    bool large;
    Fault fault;         // on the file's GETs
    std::string waited;  // printed before the signal
  };
  const Fault holdHeaders{.method = "GET", .latency = 60s};
  const std::vector<Case> cases = {
      {"a rate limit on a piece asks for 30 s",
       true,
       {.method = "GET", .status = 429, .extraHeaders = {{"Retry-After", "30"}}},
       "(the hub asked to wait 30s)"},
      {"a rate limit on a piece asks for more than the cap",
       true,
       {.method = "GET", .status = 429, .extraHeaders = {{"Retry-After", "99999"}}},
       "(the hub asked to wait 300s)"},
      {"the server holds the headers of the one stream", false, holdHeaders, ""},
      {"the server holds the headers of the pieces", true, holdHeaders, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub h;
    TempDir w;
    if (c.large) {
      serveLarge(h, true);
    } else {
      h.addFile(kRepo, kFile, fileBytes(0, kMiB));
    }
    h.addFault(FakeHub::resolvePath(kRepo, kFile), c.fault);

    Child child(tavixBinary(), runIn(h, w, "\nn\n"));
    auto gets = [&] {
      int n = 0;
      for (const auto& request : h.requestsTo(FakeHub::resolvePath(kRepo, kFile))) n += request.method == "GET";
      return n;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         gets() == 0 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(gets(), 0) << "the download never started";
    // Time for the attempt to end and the retry's wait to begin, or for the
    // other connections to ask.
    std::this_thread::sleep_for(1s);
    const auto signalled = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    // Well before any of the waits would end by itself.
    RunResult r = child.waitAtMost(20s);
    EXPECT_NE(r.signal, SIGKILL) << "still running 20 s after the signal\n" << r.out;
    EXPECT_EQ(r.exitCode, 130) << r.out;
    const auto cancelled = r.out.find("\n\nCancellation requested.\n");
    EXPECT_NE(cancelled, std::string::npos) << r.out;
    EXPECT_LT(r.out.find(c.waited), cancelled) << r.out;
    EXPECT_TRUE(r.out.ends_with("Kept.\n")) << r.out;
    for (const auto& request : h.requests())
      EXPECT_LT(request.at, signalled) << request.method << " " << request.target;
    EXPECT_FALSE(exists(w / kModel));
  }
}

// Without sizes in the listing, the download asks the hub for a file's size
// again; one Ctrl-C also ends a rate limit's wait there, and nothing more is
// asked.
TEST_F(DownloadFaultsRun, OneCtrlCEndsTheWaitOfASizeQuestion) {
  FakeHub h;
  TempDir w;
  h.addFile(kRepo, kFile, fileBytes(0, kMiB));
  h.setListingBody(kRepo, fmt::format(R"({{"id":"{}","siblings":[{{"rfilename":"{}"}}]}})", kRepo, kFile));
  // The analysis's question is answered, the download's asks to wait.
  h.addFault(FakeHub::resolvePath(kRepo, kFile),
             {.method = "HEAD", .everyOther = true, .status = 429, .extraHeaders = {{"Retry-After", "300"}}});

  Child child(tavixBinary(), runIn(h, w, "\nn\n"));
  auto heads = [&] {
    int n = 0;
    for (const auto& request : h.requestsTo(FakeHub::resolvePath(kRepo, kFile))) n += request.method == "HEAD";
    return n;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       heads() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(heads(), 2) << "the download never asked";
  std::this_thread::sleep_for(1s);  // time for the wait to begin
  const auto signalled = std::chrono::steady_clock::now();
  child.signal(SIGINT);
  RunResult r = child.waitAtMost(20s);
  EXPECT_NE(r.signal, SIGKILL) << "still running 20 s after the signal\n" << r.out;
  EXPECT_EQ(r.exitCode, 130) << r.out;
  const auto cancelled = r.out.find("\n\nCancellation requested.\n");
  EXPECT_NE(cancelled, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("Hub asked to wait 300s (HTTP 429)"), cancelled) << r.out;
  for (const auto& request : h.requests()) EXPECT_LT(request.at, signalled) << request.method << " " << request.target;
  EXPECT_FALSE(exists(w / kModel));
}

// GETs of the file the hub saw, or of those only whose range starts at `from`.
int fileGets(const FakeHub& h, std::optional<std::int64_t> from = std::nullopt) {
  int n = 0;
  for (const auto& request : h.requestsTo(FakeHub::resolvePath(kRepo, kFile))) {
    if (request.method != "GET") continue;
    if (!from || request.header("Range").starts_with(fmt::format("bytes={}-", *from))) ++n;
  }
  return n;
}

// The most requests a file may start in `seconds`: a burst of 20, then 20 a
// second; and a small margin.
int requestCeiling(double seconds) { return static_cast<int>(20 * seconds) + 20 + 5; }

double DownloadFaultsRun::expectGivenUp(const FakeHub& h, const std::string& patience, const std::string& printed) {
  TempDir w;
  RunOptions o = runIn(h, w);
  o.env["TAVIX_PATIENCE"] = patience;
  const auto started = std::chrono::steady_clock::now();
  RunResult r = Child(tavixBinary(), o).waitAtMost(60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(contains(r.out, printed)) << r.out;
  EXPECT_FALSE(exists(w / kModel));
  return seconds;
}

// A host that goes away mid-download (the listener closed, every connection
// cut) for longer than three failed attempts is waited out once the file has
// kept bytes: the run resumes when it is back, without advice about a set-up
// that had just worked.
TEST_F(DownloadFaultsRun, AnOutageAfterProgressIsWaitedOut) {
  FakeHub h({.outageAfterBytes = 40 * kMiB});
  TempDir w;
  serveLarge(h, true);
  Child child(tavixBinary(), runIn(h, w));
  // Each line is a failed attempt; three of them ended a download before.
  const bool waited = child.awaitOutput("\nContinuing " + kFile + " after: ", 3, 60s);
  ASSERT_TRUE(h.outageBegun()) << "the download ended before the outage";
  h.endOutage();
  RunResult r = child.waitAtMost(60s);
  ASSERT_TRUE(waited) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(sha256OfFile(w / kModel), largeDigest());
  EXPECT_FALSE(contains(r.out, "HF_ENDPOINT")) << r.out;
  EXPECT_FALSE(contains(r.out, "\\n")) << r.out;
}

// A file that kept bytes and then trickles in at a few bytes a second on
// every connection ends once it kept too little over the patience, and
// asks no more than the ceiling meanwhile.
TEST_F(DownloadFaultsRun, ATrickleAfterProgressEndsWithThePatience) {
  FakeHub h;
  serveLarge(h, true);
  const std::string file = FakeHub::resolvePath(kRepo, kFile);
  // The first answers bring 2 MiB each and break off; the rest crawls.
  h.addFault(file, {.method = "GET", .times = 4, .dropAfter = 2 * kMiB});
  h.addFault(file, {.method = "GET", .bytesPerSecond = 5});
  const double seconds = expectGivenUp(h, "5", "download failed: kept less than 1 MiB in the last 5s");
  EXPECT_LE(fileGets(h), requestCeiling(seconds));
}

// Answers that each break off after one byte: the file starts no more
// requests than its ceiling allows, however fast the server fails them.
TEST_F(DownloadFaultsRun, OneByteAnswersAreAskedNoFasterThanTheCeiling) {
  FakeHub h;
  serveLarge(h, true);
  h.addFault(FakeHub::resolvePath(kRepo, kFile), {.method = "GET", .dropAfter = 1});
  const double seconds = expectGivenUp(h, "3", "download failed");
  const int gets = fileGets(h);
  EXPECT_GT(gets, 3);
  EXPECT_LE(gets, requestCeiling(seconds)) << "in " << seconds << " s";
}

// One range failing with 500 while the others are served is asked again
// only after waits that double, not as fast as it fails; the run then ends
// naming the server's answer.
TEST_F(DownloadFaultsRun, AFailingRangeIsAskedAfterWaitsThatDouble) {
  // A link slow enough that the other pieces take a few seconds.
  FakeHub h({.totalBytesPerSecond = 32 * kMiB});
  serveLarge(h, true);
  // The second piece: with four connections the first is an eighth of the file.
  const std::int64_t failing = kLarge / 8;
  h.addFault(FakeHub::resolvePath(kRepo, kFile),
             {.method = "GET", .rangeFrom = static_cast<std::size_t>(failing), .status = 500});
  const double seconds = expectGivenUp(h, "3", "kept less than 1 MiB in the last 3s: HF server returned status: 500");
  // The k-th ask comes at least 0.5 * (2^(k-1) - 1) s after the first.
  const int asks = fileGets(h, failing);
  EXPECT_GE(asks, 2);
  EXPECT_LE(asks, 2 + static_cast<int>(std::log2(2 * seconds + 1))) << "in " << seconds << " s";
}

void DownloadFaultsRun::expectNoAbort(const std::vector<long>& limits) {
  for (long limit : limits) {
    SCOPED_TRACE(fmt::format("address space {} MiB", limit >> 20));
    FakeHub h;
    TempDir w;
    serveLarge(h, true);
    RunOptions o = runIn(h, w);
    o.env["TAVIX_CONNECTIONS"] = "16";
    o.addressSpaceLimit = limit;
    RunResult r = runProgram(tavixBinary(), o);
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    if (r.exitCode == 0) {
      EXPECT_EQ(sha256OfFile(w / kModel), largeDigest());
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      // The failure says what happened: memory ran out (for a request, or
      // for the digest, which then cannot be computed), or, before anything
      // started, no thread could be made.
      if (contains(r.out, "Download failed: ")) {
        EXPECT_TRUE(contains(r.out, "ut of memory") || contains(r.out, "hash mismatch or computation error"))
            << r.out << r.err;
      } else {
        EXPECT_TRUE(contains(r.out, "\nError: out of memory\n") ||
                    contains(r.out, "\nError: could not start a thread: "))
            << r.out << r.err;
      }
      EXPECT_FALSE(exists(w / kModel));
    }
  }
}

// Short of address space, sixteen connections cannot all get a thread: the
// run goes on with those that do.
TEST_F(DownloadFaultsRun, ShortOfThreadsTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  expectNoAbort({60l << 20});
}

// With room for a few threads, the connections that did start may run out of
// memory in turn: each ends, and the run goes on or fails cleanly.
TEST_F(DownloadFaultsRun, ShortOfMemoryTheRunNeverAborts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  expectNoAbort({120l << 20, 200l << 20});
}

// Barely any address space: the run may end before it begins (no thread for
// the interrupt watcher) or in the middle of a request, but always with a
// message and status 1. Several runs at the same limit, since where memory
// runs out differs from run to run.
TEST_F(DownloadFaultsRun, AlmostNoMemoryTheRunEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  expectNoAbort({26l << 20, 30l << 20, 32l << 20, 32l << 20, 32l << 20});
}

}  // namespace
}  // namespace tavix
