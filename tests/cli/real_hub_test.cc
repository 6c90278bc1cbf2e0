// End-to-end runs against a hub that behaves like the public one: the listing
// gives sizes and digests in one answer, there is no per-file metadata, files
// are served from another host, and requests may be rate limited.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "support/fake_hub.h"
#include "support/process.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testing::FakeFile;
using testing::FakeHub;
using testing::FakeHubOptions;
using testing::Fault;
using testing::readFile;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

const std::string repo = "owner/model";

FakeHubOptions publicForm() { return {.linkedEtagMode = true, .contentHost = "cdn.localhost", .blobsListing = true}; }

std::string cdnPath(const std::string& path) { return "/cdn/" + repo + "/" + path; }

// "METHOD path" of every request, in arrival order.
std::vector<std::string> seen(const FakeHub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

class RealHubRun : public ::testing::Test {
 protected:
  explicit RealHubRun(FakeHubOptions hubOptions = publicForm()) : hub(std::move(hubOptions)) {}
  RunResult run(std::vector<std::string> args, std::optional<long> openFileLimit = std::nullopt) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", home.path()}, {"HF_TOKEN", "t"}, {"HF_ENDPOINT", hub.baseURL()}};
    o.stdinText = "\n";  // no merge tool
    o.cwd = work.path();
    o.openFileLimit = openFileLimit;
    return runProgram(tavixBinary(), o);
  }

  FakeHub hub;
  TempDir home, work;
};

TEST_F(RealHubRun, DryRunOfALargeRepositoryIsOneRequest) {
  for (int i = 0; i < 300; ++i) hub.addFile(repo, fmt::format("m{:03}-Q4_0.gguf", i), std::string(1000 + i, 'x'));
  hub.addFile(repo, FakeFile{.path = "README.md", .content = "hi", .lfs = false});
  RunResult r = run({"-d", repo});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(seen(hub), std::vector<std::string>{"GET " + FakeHub::listingPath(repo)});
  EXPECT_NE(r.out.find("Analyzing 300 candidate files...\n"), std::string::npos);
  // Sizes come from the listing: the largest quant is last.
  EXPECT_NE(r.out.find("1.30 KB"), std::string::npos) << r.out;
}

TEST_F(RealHubRun, DownloadVerifiesWithoutLookupsOrProbes) {
  const std::string content(70000, 'v');
  hub.addFile(repo, "v-Q4_0.gguf", content);
  hub.addFault(cdnPath("v-Q4_0.gguf"), {.method = "GET", .times = 1, .wrongBytes = true});
  RunResult r = run({repo, "1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("\nRetry 1/3 for v-Q4_0.gguf... (waiting 1s)"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(work / "v-q4_0.gguf"), content);
  const std::string resolve = "GET " + FakeHub::resolvePath(repo, "v-Q4_0.gguf");
  const std::string cdn = "GET " + cdnPath("v-Q4_0.gguf");
  EXPECT_EQ(seen(hub), (std::vector<std::string>{"GET " + FakeHub::listingPath(repo), resolve, cdn, resolve, cdn}));
}

TEST_F(RealHubRun, AFinishedModelCostsNothingToRerun) {
  const std::string single(5000, 's'), one(3000, '1'), two(3000, '2');
  hub.addFile(repo, "s-Q4_0.gguf", single);
  hub.addFile(repo, "k-Q8_0-00001-of-00002.gguf", one);
  hub.addFile(repo, "k-Q8_0-00002-of-00002.gguf", two);
  ASSERT_EQ(run({repo, "1,2"}).exitCode, 0);

  hub.clearLog();
  RunResult again = run({repo, "1,2"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(seen(hub), std::vector<std::string>{"GET " + FakeHub::listingPath(repo)});
  for (const char* name : {"s-q4_0.gguf", "k-Q8_0-00001-of-00002.gguf", "k-Q8_0-00002-of-00002.gguf"})
    EXPECT_NE(again.out.find(std::string("Skipping existing verified file: ") + name + "\n"), std::string::npos)
        << again.out;
  EXPECT_TRUE(again.out.ends_with("\nDone!\n")) << again.out;

  // Other bytes under a final name (same size) are replaced by verified ones;
  // the intact shard stays as it is.
  writeFile(work / "s-q4_0.gguf", std::string(5000, '?'));
  writeFile(work / "k-Q8_0-00002-of-00002.gguf", std::string(3000, '?'));
  hub.clearLog();
  RunResult repaired = run({repo, "1,2"});
  ASSERT_EQ(repaired.exitCode, 0) << repaired.out;
  EXPECT_EQ(readFile(work / "s-q4_0.gguf"), single);
  EXPECT_EQ(readFile(work / "k-Q8_0-00001-of-00002.gguf"), one);
  EXPECT_EQ(readFile(work / "k-Q8_0-00002-of-00002.gguf"), two);
  std::multiset<std::string> fetched;
  for (const auto& r : hub.requests())
    if (r.path.starts_with("/cdn/")) fetched.insert(r.path);
  EXPECT_EQ(fetched, (std::multiset<std::string>{cdnPath("s-Q4_0.gguf"), cdnPath("k-Q8_0-00002-of-00002.gguf")}));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"k-Q8_0-00001-of-00002.gguf", "k-Q8_0-00002-of-00002.gguf", "s-q4_0.gguf"}));
}

// A merged model is skipped only when its mark names the very shards it
// would be merged from.
TEST_F(RealHubRun, AMergedModelIsRecognisedByItsShards) {
  hub.addFile(repo, "Q8_0/big-Q8_0-00001-of-00002.gguf", std::string(3000, '1'));
  hub.addFile(repo, "Q8_0/big-Q8_0-00002-of-00002.gguf", std::string(3000, '2'));
  writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
  ASSERT_EQ(run({repo, "1"}).exitCode, 0);
  const std::string merged = std::string(3000, '1') + std::string(3000, '2');
  ASSERT_EQ(readFile(work / "big-q8_0.gguf"), merged);

  hub.clearLog();
  RunResult again = run({repo, "1"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_NE(again.out.find("Skipping existing verified file: big-q8_0.gguf\n"), std::string::npos) << again.out;
  EXPECT_EQ(seen(hub), std::vector<std::string>{"GET " + FakeHub::listingPath(repo)});

  // The same name without the mark (copied in from elsewhere) is merged anew.
  std::filesystem::remove(work / "big-q8_0.gguf");
  writeFile(work / "big-q8_0.gguf", merged);
  hub.clearLog();
  RunResult copied = run({repo, "1"});
  ASSERT_EQ(copied.exitCode, 0) << copied.out;
  EXPECT_NE(copied.out.find("Merge successful."), std::string::npos) << copied.out;
  EXPECT_EQ(readFile(work / "big-q8_0.gguf"), merged);
}

// The wait the hub names is kept: the next attempt comes no earlier.
TEST_F(RealHubRun, RateLimitedDownloadsWaitAsAsked) {
  struct Case {
    std::string name;
    testing::HeaderList headers;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {"retry-after-Q4_0.gguf", {{"Retry-After", "3"}}, 3s},
      {"ratelimit-Q4_0.gguf", {{"RateLimit", "\"resolvers\";r=0;t=2"}}, 2s},
  };
  for (const auto& c : cases) {
    hub.addFile(repo, c.name, "payload " + c.name);
    hub.addFault(FakeHub::resolvePath(repo, c.name),
                 {.method = "GET", .times = 1, .status = 429, .extraHeaders = c.headers});
  }
  RunResult r = run({repo, "1,2"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  for (const auto& c : cases) {
    auto gets = hub.requestsTo(FakeHub::resolvePath(repo, c.name));
    ASSERT_EQ(gets.size(), 2u) << c.name;
    EXPECT_GE(gets[1].at - gets[0].at, c.wait) << c.name;
    EXPECT_NE(r.out.find(fmt::format("Retry 1/3 for {}... (the hub asked to wait {}s)", c.name, c.wait.count())),
              std::string::npos)
        << r.out;
  }
}

class OlderHubRun : public RealHubRun {
 protected:
  OlderHubRun() : RealHubRun(FakeHubOptions{}) {}
};

// Thousands of lookups and probes with few descriptors: none is lost.
TEST_F(OlderHubRun, EveryRequestReachesTheHubUnderALowOpenFileLimit) {
  const int n = 2000;
  for (int i = 0; i < n; ++i) hub.addFile(repo, fmt::format("m{:04}-Q4_0.gguf", i), std::string(1000 + i, 'x'));
  RunResult r = run({"-d", repo}, 256);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::map<std::string, int> byMethod;
  for (const auto& req : hub.requests()) ++byMethod[req.method];
  EXPECT_EQ(byMethod["GET"], 1 + n);  // the listing and every lookup
  EXPECT_EQ(byMethod["HEAD"], n);
  EXPECT_EQ(r.out.find(" 0 B "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavix
