// End-to-end runs of the real binary against the fake hub.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/records.h"
#include "console/table.h"
#include "support/fake_hub.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using testing::Child;
using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::Fault;
using testing::readFile;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

// Starts the built program as a child process against a fake hub running inside the test, then
// checks what a user could see: exit status, output text, files left behind and the requests the
// hub logged. A test first gives the hub its files and faults, then builds the run's arguments,
// environment and stdin, and waits for the child to end. The hub's log, the home folder and the
// work folder live as long as the test, so a second run finds what the first one saved. Tests that
// count requests over several runs clear the log in between. The cancel tests also need the
// download to be under way before they send a signal.
const char* kRepo = "owner/model";
const char* kBanner = "tavix (v2.3)\n";
// Has no newline at the end: typed input comes from a pipe or file and is not echoed, so in the
// captured output the next message follows on the same line.
const char* kToolPrompt = "Enter the absolute path to 'llama-gguf-split' (leave empty to skip split/merge): ";
const char* kNoTool = "llama-gguf-split not configured: sharded files will be downloaded without merging.\n";

class RunTest : public testing::HubRunTest {
 protected:
  // The default stdin is one empty line, which answers the tool path question with "skip", so
  // shards stay unmerged. Tests that change the environment or send signals go through options()
  // themselves.
  RunResult run(std::vector<std::string> args, std::string stdinText = "\n") {
    return runProgram(tavixBinary(), options(std::move(args), std::move(stdinText)));
  }
  // A quant of two shards, and the merge tool's double as the saved tool.
  void addMergeableShards() {
    // Shard 2 is added before shard 1 and each has its own fill byte, so comparing the model with
    // 3000 '1's followed by 3000 '2's catches a merge in the wrong order.
    hub.addFile(kRepo, "Q8_0/big-Q8_0-00002-of-00002.gguf", std::string(3000, '2'));
    hub.addFile(kRepo, "Q8_0/big-Q8_0-00001-of-00002.gguf", std::string(3000, '1'));
    // With a path already saved the run does not ask for the tool, so tests that call this can
    // leave stdin empty.
    writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
  }
};

// Builds the expected table with the program's own formatTable: a test using it pins which rows
// appear, with which sizes and in which order, but not the layout.
std::string tableOf(std::vector<Quant> quants) { return formatTable(quants); }

// Fills in the fields these tests set and leaves the rest of Quant at its defaults; a new table
// column fed by another field would need it set here too.
Quant quant(std::string name, std::string quantType, std::int64_t size) {
  Quant q;
  q.Name = std::move(name);
  q.QuantType = std::move(quantType);
  q.Type = "standard";
  q.TotalSize = size;
  return q;
}

TEST_F(RunTest, DryRunPrintsTheTableAndStops) {
  hub.addFile(kRepo, "model-Q4_K_M.gguf", std::string(2000, 'a'));
  hub.addFile(kRepo, "model-Q8_0.gguf", std::string(3000, 'b'));
  hub.addFile(kRepo, "README.md", "hello");
  // A selection is given along with -d, to show that the dry run still stops after the table
  // instead of downloading quant 1.
  RunResult r = run({"-d", std::string(kRepo), "1"});
  EXPECT_EQ(r.exitCode, 0);
  // The whole output is compared, so any added, lost or reordered message fails here. Three files
  // are listed but two are counted as candidates, as the README is dropped before the analysis.
  std::string expected = std::string(kBanner) + kToolPrompt + kNoTool +
                         "Fetching file list for owner/model...\n"
                         "Analyzing 2 candidate files...\n"
                         "\nAvailable files:\n" +
                         tableOf({quant("model-Q4_K_M", "Q4_K_M", 2000), quant("model-Q8_0", "Q8_0", 3000)}) +
                         "\nDry run enabled. Exiting.\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  // One listing, then one digest lookup and one probe per candidate (the
  // README can belong to no quant and is not looked up); every request
  // carried the token once.
  std::multiset<std::string> seen;
  // A multiset leaves the order of the lookups open but still counts repeats, so asking twice for
  // the same digest would fail the comparison.
  for (const auto& req : hub.requests()) seen.insert(req.method + " " + req.path);
  EXPECT_EQ(seen, (std::multiset<std::string>{
                      "GET " + FakeHub::listingPath(kRepo),
                      "GET " + FakeHub::metadataPath(kRepo, "model-Q4_K_M.gguf"),
                      "GET " + FakeHub::metadataPath(kRepo, "model-Q8_0.gguf"),
                      "HEAD " + FakeHub::resolvePath(kRepo, "model-Q4_K_M.gguf"),
                      "HEAD " + FakeHub::resolvePath(kRepo, "model-Q8_0.gguf"),
                  }));
  for (const auto& req : hub.requests()) {
    EXPECT_EQ(req.headerCount("Authorization"), 1) << req.path;
    EXPECT_EQ(req.header("Authorization"), "Bearer secret-token");
  }
}

TEST_F(RunTest, EndsEarlyOnMissingRepoNothingToDownloadOrHubError) {
  hub.addFile(kRepo, "README.md", "hello");
  // A repository with nothing to download is not an error: the status is 0, unlike the two cases
  // below.
  RunResult none = run({kRepo});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_TRUE(
      none.out.ends_with("Analyzing 0 candidate files...\n"
                         "No GGUF or mmproj files found in this repo.\n"))
      << none.out;

  // No repository is named, so there are two questions: the first empty line skips the tool, the
  // second is the empty repository ID that ends the run.
  RunResult empty = run({}, "\n\n");
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_TRUE(empty.out.ends_with("Enter Hugging Face repo ID (e.g. ggml-org/Qwen3.8-27B-GGUF): Repo ID is required\n"))
      << empty.out;

  RunResult missing = run({"nobody/nothing"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(
      missing.out.ends_with("Fetching file list for nobody/nothing...\n"
                            "Error analyzing repo: HF API error: 404 Not Found (404)\n"
                            "Check the repository ID (owner/name); a private or gated repository needs a token "
                            "with access to it.\n"))
      << missing.out;
}

// A connection setting that cannot work stops the run before it asks for a
// token or sends anything.
TEST_F(RunTest, ABadConnectionSettingStopsBeforeAnyQuestionOrRequest) {
  // A downloadable file and a valid selection are in place, so the bad setting is the one thing
  // that can stop this run.
  hub.addFile(kRepo, "model-Q4_K_M.gguf", std::string(2000, 'a'));
  RunOptions o = options({kRepo, "1"});
  // Without a token in the environment the run would have to ask for one; the exact output below
  // holds no such question, which proves the setting is checked first.
  o.env.erase("HF_TOKEN");
  // One above the upper limit of 16, to test the edge of the range.
  o.env["TAVIX_CONNECTIONS"] = "17";
  RunResult r = runProgram(tavixBinary(), o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            std::string(kBanner) + "Error: invalid TAVIX_CONNECTIONS \"17\": expected a whole number from 1 to 16\n");
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(RunTest, TokenAndToolPathComeFromPromptsAndAreSaved) {
  hub.addFile(kRepo, "README.md", "hello");
  // This script is never run: a repository with nothing but a README gives no shards to merge.
  std::string tool = work / "llama-gguf-split";
  writeFile(tool, "#!/bin/sh\n");
  // The order of the lines matters: the token is asked for first, then the tool path.
  RunOptions o = options({kRepo}, "typed-token\n" + tool + "\n");
  o.env.erase("HF_TOKEN");
  RunResult r = runProgram(tavixBinary(), o);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("typed-token"), std::string::npos);
  const std::string dir = home / ".config/tavix";
  EXPECT_EQ(readFile(dir + "/hf-token"), "typed-token\n");
  EXPECT_EQ(readFile(dir + "/llama-split-path"), tool + "\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/hf-token").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The token may be read by its
  // owner alone, while the tool path, which is no secret, is readable by all.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/llama-split-path").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& req : hub.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer typed-token");

  // The next run asks nothing.
  RunOptions again = options({kRepo}, "");
  // With the variable gone and stdin empty, the saved files are the only source left for the token
  // and the tool path.
  again.env.erase("HF_TOKEN");
  RunResult r2 = runProgram(tavixBinary(), again);
  EXPECT_EQ(r2.exitCode, 0);
  EXPECT_EQ(r2.out.find("Enter"), std::string::npos) << r2.out;
}

TEST_F(RunTest, DownloadsVerifiesAndRenamesASingleFileQuant) {
  const std::string content(100000, 'q');
  // The mixed case is deliberate: the download message keeps the hub's spelling, while the working
  // folder and the final model use the name in lower case.
  hub.addFile(kRepo, "Model-Q4_K_M.gguf", content);
  // The trailing slash of "models/" must not be doubled in the printed paths, which the messages
  // below pin.
  RunResult r = run({"-r", kRepo, "-c", "1", "-o", "models/"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(work / "models/model-q4_k_m.gguf"), content);
  EXPECT_FALSE(exists(work / "models/.incomplete_model-q4_k_m"));
  EXPECT_NE(r.out.find("\nDownloading to models/.incomplete_model-q4_k_m...\n"), std::string::npos);
  EXPECT_NE(r.out.find("Downloading Model-Q4_K_M.gguf...\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nFinalizing model-q4_k_m.gguf into models/...\n"), std::string::npos);
  EXPECT_NE(r.out.find("Saved as models/model-q4_k_m.gguf\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Cleaning up temporary files...\n\nDone!\n")) << r.out;
  // The counter is shown only when several quants are selected.
  EXPECT_EQ(r.out.find("[1/1]"), std::string::npos);
}

TEST_F(RunTest, RerunSkipsCompleteVerifiedFilesAndRefetchesCorruptOnes) {
  hub.addFile(kRepo, "m-00001-of-00002.gguf", std::string(5000, '1'));
  hub.addFile(kRepo, "m-00002-of-00002.gguf", std::string(5000, '2'));
  // An earlier run left the folder: shard 1 complete, shard 2 corrupt.
  writeFile(work / ".incomplete_m/m-00001-of-00002.gguf", std::string(5000, '1'));
  // The corrupt shard has the right length, 5000 bytes, so a size check alone would accept it;
  // only the digest tells it apart.
  writeFile(work / ".incomplete_m/m-00002-of-00002.gguf", std::string(5000, 'x'));
  RunResult r = run({kRepo, "1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Skipping existing verified file: m-00001-of-00002.gguf\n"), std::string::npos);
  EXPECT_NE(r.out.find("Downloading m-00002-of-00002.gguf...\n"), std::string::npos);
  EXPECT_NE(r.out.find("No merge tool configured; keeping 2 shard file(s) as downloaded.\n"), std::string::npos);
  EXPECT_EQ(readFile(work / "m-00001-of-00002.gguf"), std::string(5000, '1'));
  EXPECT_EQ(readFile(work / "m-00002-of-00002.gguf"), std::string(5000, '2'));
  // Makes sure the loop below has something to check: with no request logged it would pass without
  // testing anything. A HEAD is expected, since the size probe goes to the same path as the
  // download.
  EXPECT_TRUE(hub.requestsTo(FakeHub::resolvePath(kRepo, "m-00001-of-00002.gguf")).size() >= 1);
  for (const auto& req : hub.requestsTo(FakeHub::resolvePath(kRepo, "m-00001-of-00002.gguf")))
    EXPECT_EQ(req.method, "HEAD");
}

TEST_F(RunTest, MergesShardsWithTheSavedToolAndReplacesAnEarlierModel) {
  addMergeableShards();
  RunOptions o = options({kRepo, "1", "-o", "out"}, "");
  o.env["MERGE_DOUBLE_MODE"] = "ok";
  // Names the file in which the merge double records its arguments, read back after the loop.
  o.env["MERGE_DOUBLE_ARGS"] = work / "args";
  for (int round = 0; round < 2; ++round) {
    // Another model under the final name is replaced, never taken as in place.
    if (round == 1) writeFile(work / "out/big-q8_0.gguf", "an earlier model");
    RunResult r = runProgram(tavixBinary(), o);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(work / "out/big-q8_0.gguf"), std::string(3000, '1') + std::string(3000, '2'));
    EXPECT_NE(r.out.find("Merging split files into big-q8_0.gguf...\n"), std::string::npos);
    EXPECT_NE(r.out.find("Merge successful. Saved as out/big-q8_0.gguf\n"), std::string::npos);
  }
  // Called with the first shard below the folder; only the model is left.
  std::string args = readFile(work / "args");
  // The nested finds locate the third newline, so the first three recorded lines are compared and
  // anything after them is ignored. The third is a hidden temporary name: the tool does not write
  // straight to the final name, where an earlier model may lie.
  EXPECT_EQ(args.substr(0, args.find("\n", args.find("\n", args.find("\n") + 1) + 1) + 1),
            "--merge\nout/.incomplete_big-q8_0/Q8_0/big-Q8_0-00001-of-00002.gguf\n"
            "out/.big-q8_0.gguf.merging\n");
  std::vector<std::string> left;
  // The iterator also lists names that begin with a dot, so a leftover working folder or .merging
  // file would show up here.
  for (const auto& e : std::filesystem::directory_iterator(work / "out")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big-q8_0.gguf"});
}

// A failed merge ends with a row that names the folder the shards stay in;
// as it says, the next run merges them without fetching them again.
TEST_F(RunTest, FailedMergeSaysWhereTheShardsStay) {
  addMergeableShards();
  RunOptions o = options({kRepo, "1", "-o", "out"}, "");
  // Makes the double fail with status 1, the number quoted in the error below.
  o.env["MERGE_DOUBLE_MODE"] = "half";
  RunResult failed = runProgram(tavixBinary(), o);
  EXPECT_EQ(failed.exitCode, 1) << failed.out;
  const std::string error = "Finalization failed: merge failed with status 1\n";
  const auto at = failed.out.find(error);
  // Has to stop the test: npos plus the length of the message would wrap round to a small offset,
  // and the advice would be cut from the wrong place.
  ASSERT_NE(at, std::string::npos) << failed.out;
  const std::string advice = failed.out.substr(at + error.size());
  // The first newline is also the last character, so the advice is exactly one row and nothing
  // follows it.
  EXPECT_TRUE(advice.ends_with("\n") && advice.find('\n') == advice.size() - 1) << failed.out;
  EXPECT_NE(advice.find("\"out/.incomplete_big-q8_0\""), std::string::npos) << advice;
  EXPECT_TRUE(exists(work / "out/.incomplete_big-q8_0/Q8_0/big-Q8_0-00001-of-00002.gguf"));

  // Drops the first run's downloads from the log; otherwise their GETs would be taken for the
  // second run's.
  hub.clearLog();
  o.env["MERGE_DOUBLE_MODE"] = "ok";
  RunResult again = runProgram(tavixBinary(), o);
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(readFile(work / "out/big-q8_0.gguf"), std::string(3000, '1') + std::string(3000, '2'));
  for (const char* shard : {"Q8_0/big-Q8_0-00001-of-00002.gguf", "Q8_0/big-Q8_0-00002-of-00002.gguf"})
    for (const auto& req : hub.requestsTo(FakeHub::resolvePath(kRepo, shard))) EXPECT_NE(req.method, "GET") << shard;
}

// A hub that, like the public one, has no metadata answer and tells the
// digest only in the redirect of the size probe.
TEST(LinkedDigestRun, VerifiesFromTheProbeRedirectAndSkipsOnRerun) {
  // The special mode is handed to the hub when it is built, so this test makes its own hub instead
  // of using the fixture's, and has to set home, token, endpoint and working directory by hand.
  testing::FakeHubOptions hubOptions;
  hubOptions.linkedEtagMode = true;
  FakeHub hub(hubOptions);
  TempDir home, work;
  const std::string content(70000, 'v');
  hub.addFile(kRepo, "v-Q4_0.gguf", content);
  // The first transfer arrives corrupted: it must be caught and fetched again.
  Fault corrupt;
  corrupt.method = "GET";
  // Only the first transfer is spoiled, so the retry gets good bytes and the run can still
  // succeed.
  corrupt.times = 1;
  corrupt.wrongBytes = true;
  // The fault sits on the path the redirect leads to, not on the resolve path, so the redirect
  // that carries the digest stays intact.
  hub.addFault(std::string("/cdn/") + kRepo + "/v-Q4_0.gguf", corrupt);
  RunOptions o;
  o.args = {kRepo, "1"};
  o.env = {{"HOME", home.path()}, {"HF_TOKEN", "t"}, {"HF_ENDPOINT", hub.baseURL()}};
  o.stdinText = "\n";
  o.cwd = work.path();
  RunResult r = runProgram(tavixBinary(), o);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("\nRetry 1/3 for v-Q4_0.gguf... (waiting 1s)"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(work / "v-q4_0.gguf"), content);

  // A rerun over a folder holding the complete file (the model itself gone)
  // only verifies it.
  std::filesystem::remove(work / "v-q4_0.gguf");
  // Inside the lower-case folder the file keeps the hub's spelling, which is also the name in the
  // skip message below.
  writeFile(work / ".incomplete_v-q4_0/v-Q4_0.gguf", content);
  RunResult again = runProgram(tavixBinary(), o);
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_NE(again.out.find("Skipping existing verified file: v-Q4_0.gguf\n"), std::string::npos) << again.out;
}

TEST_F(RunTest, SeveralQuantsAreProcessedInTypedOrder) {
  hub.addFile(kRepo, "a-Q2_K.gguf", std::string(100, 'a'));
  hub.addFile(kRepo, "b-Q4_0.gguf", std::string(200, 'b'));
  hub.addFile(kRepo, "c-Q8_0.gguf", std::string(300, 'c'));
  // Mixes commas and spaces and repeats a number: "3, 1 2,3" becomes 3, 1, 2. The second 3 is
  // dropped, and the total in the counter is therefore 3, not 4.
  RunResult r = run({kRepo, "3, 1 2,3"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  auto p3 = r.out.find("\n[1/3] Processing c-Q8_0 (c-q8_0.gguf)...\n");
  auto p1 = r.out.find("\n[2/3] Processing a-Q2_K (a-q2_k.gguf)...\n");
  auto p2 = r.out.find("\n[3/3] Processing b-Q4_0 (b-q4_0.gguf)...\n");
  // These checks must end the test on failure: npos is the largest value, so a missing last
  // message would still satisfy the "less than" comparison below.
  ASSERT_NE(p3, std::string::npos) << r.out;
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p3, p1);
  EXPECT_LT(p1, p2);
  for (const char* f : {"a-q2_k.gguf", "b-q4_0.gguf", "c-q8_0.gguf"}) EXPECT_TRUE(exists(work / f));
}

TEST_F(RunTest, InvalidSelectionAndFailedDownloadEndWithStatusOne) {
  hub.addFile(kRepo, "a-Q2_K.gguf", std::string(100, 'a'));
  // The repository has one quant, so 2 is the first number out of range.
  RunResult bad = run({kRepo, "2"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.out.ends_with("Invalid selection: invalid selection '2' (must be between 1 and 1)\n")) << bad.out;

  Fault notFound;
  // Limited to GET because the size probe uses the same path: the probe still succeeds and the
  // failure falls in the download, after its retries.
  notFound.method = "GET";
  notFound.status = 404;
  hub.addFault(FakeHub::resolvePath(kRepo, "a-Q2_K.gguf"), notFound);
  RunResult failed = run({kRepo, "1"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.out.ends_with(
      "Download failed: download failed after 3 retries: HF server returned status: 404 Not Found\n"))
      << failed.out;
  // The folder stays for the next run.
  EXPECT_TRUE(exists(work / ".incomplete_a-q2_k"));
  EXPECT_FALSE(exists(work / "a-q2_k.gguf"));
}

// Starts a run whose download trickles, and waits until the body is flowing.
std::unique_ptr<Child> startSlowDownload(RunTest& t, FakeHub& hub, RunOptions o) {
  auto child = std::make_unique<Child>(tavixBinary(), o);
  const std::string path = FakeHub::resolvePath(kRepo, "slow-Q4_0.gguf");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The size probe is a HEAD to this same path, so only a GET shows that the download has begun.
    for (const auto& req : hub.requestsTo(path))
      if (req.method == "GET") {
        // A logged GET means only that the request arrived; the pause gives the body time to
        // start, so that the caller's signal lands in the middle of the transfer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return child;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)t;
  // An ASSERT cannot be used in a function that returns a value. The child is returned even so,
  // because callers use the pointer without checking it.
  ADD_FAILURE() << "download never started";
  return child;
}

class CancelTest : public RunTest {
 protected:
  // Only GETs are slowed: listing and probes pass at normal speed, and the body is still on its
  // way when a test sends its signal.
  void SetUp() override {
    hub.addFile(kRepo, "slow-Q4_0.gguf", std::string(100000, 's'));
    Fault trickle;
    trickle.method = "GET";
    trickle.trickle = std::chrono::milliseconds(5);
    hub.addFault(FakeHub::resolvePath(kRepo, "slow-Q4_0.gguf"), trickle);
  }
};

TEST_F(CancelTest, OneSignalCancelsAndTheAnswerDecidesTheFolder) {
  struct Case {
    int signo;
    std::string answer;
    bool deleted;
  };
  // " YES " shows that the answer is trimmed and its case ignored. The two cases also cover both
  // signals that cancel.
  for (const Case& c : {Case{SIGINT, " YES ", true}, Case{SIGTERM, "n", false}}) {
    std::filesystem::remove_all(work / ".incomplete_slow-q4_0");
    // Needed for the second case: startSlowDownload would otherwise find the first case's GET in
    // the log and return before the new child is downloading.
    hub.clearLog();
    // The first line skips the tool question, the second answers the question about the folder.
    auto child = startSlowDownload(*this, hub, options({kRepo, "1"}, "\n" + c.answer + "\n"));
    child->signal(c.signo);
    RunResult r = child->wait();
    // Both signals give 130, the shell's value for SIGINT (128 + 2); SIGTERM does not give 143.
    EXPECT_EQ(r.exitCode, 130) << r.out;
    // Nothing is drawn after the cancel's message: the question follows it.
    EXPECT_NE(r.out.find("\n\nCancellation requested.\nFound incomplete download folder: "), std::string::npos)
        << r.out;
    // A cancelled transfer must not be reported as a failed one as well.
    EXPECT_EQ(r.out.find("Download failed"), std::string::npos);
    EXPECT_NE(r.out.find("Found incomplete download folder: .incomplete_slow-q4_0\n"
                         "Would you like to delete it? (y/N): "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with(c.deleted ? "Deleted.\n" : "Kept.\n")) << r.out;
    EXPECT_EQ(exists(work / ".incomplete_slow-q4_0"), !c.deleted);
    EXPECT_FALSE(exists(work / "slow-q4_0.gguf"));
  }
}

TEST_F(CancelTest, SecondSignalEndsAtOnceAndKeepsTheFolder) {
  // No answer is ever given: the deletion prompt would wait forever.
  RunOptions o = options({kRepo, "1"}, "\n");
  auto child = startSlowDownload(*this, hub, o);
  child->signal(SIGINT);
  // Leaves time for the first signal to be handled. Two pending signals of the same kind are
  // merged into one, so without the pause the child might see a single SIGINT and stop at the
  // question.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child->signal(SIGINT);
  RunResult r = child->wait();
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_TRUE(exists(work / ".incomplete_slow-q4_0"));
}

// A background job of a shell script starts with SIGINT ignored: a Ctrl-C
// meant for the script passes it by, and SIGTERM still cancels. Were the
// SIGINT taken, the SIGTERM would be a second signal and end the run at once,
// without the question.
TEST_F(CancelTest, ASignalIgnoredAtStartStaysIgnored) {
  RunOptions o = options({kRepo, "1"}, "\nn\n");
  o.ignoredSignals = {SIGINT};
  auto child = startSlowDownload(*this, hub, o);
  child->signal(SIGINT);
  child->signal(SIGTERM);
  RunResult r = child->wait();
  EXPECT_EQ(r.exitCode, 130) << r.out;
  EXPECT_NE(r.out.find("\n\nCancellation requested.\nFound incomplete download folder: "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Kept.\n")) << r.out;
}

TEST_F(RunTest, SignalOutsideADownloadEndsAtOnce) {
  hub.addFile(kRepo, "a-Q2_K.gguf", "a");
  Fault slow;
  // Holds back the listing, so the signal arrives while the run is still waiting for it and no
  // download folder exists yet.
  slow.latency = std::chrono::milliseconds(3000);
  hub.addFault(FakeHub::listingPath(kRepo), slow);
  Child child(tavixBinary(), options({kRepo, "1"}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If the request never comes, the loop ends after ten seconds without a failure of its own; the
  // check of the output below then catches it.
  while (hub.requestsTo(FakeHub::listingPath(kRepo)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child.signal(SIGINT);
  RunResult r = child.wait();
  EXPECT_EQ(r.exitCode, 130);
  // Only a line break follows the last message: outside a download there is no cancel notice and
  // no question about a folder.
  EXPECT_TRUE(r.out.ends_with("Fetching file list for owner/model...\n\n")) << r.out;
}

}  // namespace
}  // namespace tavix
