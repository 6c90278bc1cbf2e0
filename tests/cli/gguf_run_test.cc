// End-to-end runs with models that are, or are not, what a loader can map:
// a broken model never takes its final name unless the hub's digest vouches
// for its bytes, shards are checked as one model before and after the
// merge, and scripts learn what the header says.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using nlohmann::json;
using testing::contains;
using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::readFile;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::sampleModel;
using testing::tavixBinary;

const std::string kRepo = "owner/model";
// Two tensors of 32 bytes each, the second at offset 32. Dropping the final byte below therefore
// leaves the header whole and cuts only the second tensor, the one the expected reason names.
const std::string kModel = sampleModel(2);
const std::string kCut = kModel.substr(0, kModel.size() - 1);
const std::string kCutReason = "tensor \"blk.1.weight\"'s 32 bytes at offset 32 run past the end of the file (" +
                               std::to_string(kCut.size()) + " bytes) (at byte 149)";

// A file served without a digest anywhere: no LFS entry, no metadata answer.
FakeFile withoutDigest(std::string path, std::string content) {
  // With both sources of a digest off, the run has only the GGUF header to judge the bytes by.
  return FakeFile{.path = std::move(path), .content = std::move(content), .metadata = false, .lfs = false};
}

// Shard K of 3 of the Q8_0 quant, two tensors each.
std::string shard(int k, int count = 3) { return sampleModel(2, "s" + std::to_string(k), k - 1, count, 6); }
// The name says "of-00003" whatever count the shard's header carries, so shard(2, 4) served under
// shardPath(2) disagrees with its name only inside the file. The four literal zeros limit k to one
// digit.
std::string shardPath(int k) { return "Q8_0/m-Q8_0-0000" + std::to_string(k) + "-of-00003.gguf"; }

// Each test fills the inherited hub with files, runs the real binary in the fixture's work folder,
// then checks the output and what is left there. The tool's path goes into the home folder before
// the run, and only in tests that want a merge.
class GgufRunTest : public testing::HubRunTest {
 protected:
  RunResult run(std::vector<std::string> args, std::string stdinText = "\n") {
    return runProgram(tavixBinary(), options(std::move(args), std::move(stdinText)));
  }
  // A run with the merge double as the saved tool, in the given mode.
  RunResult runMerging(const std::string& mode) {
    testing::writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
    RunOptions o = options({kRepo, "1"}, "");
    o.env["MERGE_DOUBLE_MODE"] = mode;
    // The tests take this file's existence as the sign that the tool was started.
    o.env["MERGE_DOUBLE_ARGS"] = work / "args";
    return runProgram(tavixBinary(), o);
  }
  // Shards 1 and 3 are sound, so whatever a test passes as the second decides whether the set fits
  // together.
  void addShards(std::string second) {
    hub.addFile(kRepo, shardPath(1), shard(1));
    hub.addFile(kRepo, shardPath(2), std::move(second));
    hub.addFile(kRepo, shardPath(3), shard(3));
  }
  // The shards are still where the download left them.
  void expectShardsKept() {
    // The repository's own Q8_0/ folder is kept below the working folder:
    // .incomplete_m-q8_0/Q8_0/m-Q8_0-00001-of-00003.gguf for k = 1.
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(exists(work / (".incomplete_m-q8_0/" + shardPath(k)))) << k;
  }
};

TEST_F(GgufRunTest, ABrokenModelWithoutDigestIsFetchedAgainAndNeverFinalized) {
  hub.addFile(kRepo, withoutDigest("m-Q4_K_M.gguf", kCut));
  RunResult r = run({kRepo, "1"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("Download failed: download failed after 3 retries: not a valid GGUF file: " + kCutReason + "\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\nRetry 2/3 for m-Q4_K_M.gguf... (waiting 2s)")) << r.out;
  int gets = 0;
  // One GET per attempt, so the three counted here match the "3 retries" of the message: the first
  // fetch is among them.
  for (const auto& req : hub.requestsTo(FakeHub::resolvePath(kRepo, "m-Q4_K_M.gguf"))) gets += req.method == "GET";
  EXPECT_EQ(gets, 3);
  EXPECT_FALSE(exists(work / "m-q4_k_m.gguf"));
  // The rejected bytes are gone from the working folder too, not just absent under the final name.
  EXPECT_FALSE(exists(work / ".incomplete_m-q4_k_m/m-Q4_K_M.gguf"));
}

TEST_F(GgufRunTest, ABrokenModelWithItsDigestIsFinalizedWithAWarning) {
  // The same cut bytes as in the test before, but now with a digest that matches them: fetching
  // again could bring nothing different, so one attempt and a warning are expected.
  hub.addFile(kRepo, "m-Q4_K_M.gguf", kCut);
  RunResult r = run({kRepo, "1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\nWarning: m-Q4_K_M.gguf does not read as a GGUF model: " + kCutReason + "\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Retry")) << r.out;
  EXPECT_EQ(readFile(work / "m-q4_k_m.gguf"), kCut);
}

TEST_F(GgufRunTest, OtherBytesNamedGgufAndValidModelsAreLeftAlone) {
  // These bytes lack the "GGUF" magic a model starts with, so they are not held to the format even
  // though no digest covers them.
  hub.addFile(kRepo, withoutDigest("m-Q4_K_M.gguf", std::string(3000, 'x')));
  hub.addFile(kRepo, withoutDigest("m-Q8_0.gguf", kModel));
  RunResult r = run({kRepo, "1,2"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The search is case-sensitive: file names in the output carry only ".gguf", so a match could
  // come only from a message about the format.
  EXPECT_FALSE(contains(r.out, "GGUF")) << r.out;
  EXPECT_FALSE(contains(r.out, "Retry")) << r.out;
  EXPECT_EQ(readFile(work / "m-q4_k_m.gguf"), std::string(3000, 'x'));
  EXPECT_EQ(readFile(work / "m-q8_0.gguf"), kModel);
}

TEST_F(GgufRunTest, AShardOfAnotherSplitIsNeverMerged) {
  addShards(shard(2, 4));
  // The double is in its "ok" mode, so the failure has to come from the check of the shards before
  // the merge.
  RunResult r = runMerging("ok");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("Merging split files into m-q8_0.gguf...\n"
                      "Finalization failed: shard 2 of 3 (m-Q8_0-00002-of-00003.gguf): split.count is 4, "
                      "not 3\n"))
      << r.out;
  EXPECT_FALSE(exists(work / "args"));  // the tool never ran
  EXPECT_FALSE(exists(work / "m-q8_0.gguf"));
  expectShardsKept();
}

TEST_F(GgufRunTest, AToolThatWritesACutModelLeavesNoFinalFile) {
  // All three shards agree here, which leaves the tool's output as the only thing that can be
  // refused.
  addShards(shard(2));
  RunResult r = runMerging("short");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "\nFinalization failed: the merged file is not a valid GGUF: ")) << r.out;
  // Shows the failure came after the tool ran, not from the check before it.
  EXPECT_TRUE(exists(work / "args"));
  EXPECT_FALSE(exists(work / "m-q8_0.gguf"));
  // The temporary name must be cleared as well, or a cut model would stay in the user's folder.
  EXPECT_FALSE(exists(work / ".m-q8_0.gguf.merging"));
  expectShardsKept();
}

TEST_F(GgufRunTest, WithoutAToolABrokenSetIsKeptWithAWarning) {
  addShards(shard(2, 4));
  // Uses run() rather than runMerging(), so no tool path is saved and the shards stay separate.
  RunResult r = run({kRepo, "1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "No merge tool configured; keeping 3 shard file(s) as downloaded.\n"
                       "Warning: shard 2 of 3 (m-Q8_0-00002-of-00003.gguf): split.count is 4, not 3\n"))
      << r.out;
  // The faulty shard is delivered unchanged, directly in the work folder without its Q8_0/
  // directory.
  EXPECT_EQ(readFile(work / "m-Q8_0-00002-of-00003.gguf"), shard(2, 4));
}

TEST_F(GgufRunTest, ScriptsLearnWhatTheHeaderSays) {
  hub.addFile(kRepo, "m-Q4_K_M.gguf", kModel);
  hub.addFile(kRepo, "m-Q2_K.gguf", std::string(3000, 'x'));
  addShards(shard(2));
  testing::writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
  RunOptions o = options({kRepo, "1,2,3"}, "");
  o.env["TAVIX_FORMAT"] = "json";
  RunResult r = runProgram(tavixBinary(), o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The whole of stdout is parsed, so a stray progress line or prompt there would fail the test.
  const json saved = json::parse(r.out)["saved"];
  ASSERT_EQ(saved.size(), 3u) << r.out;
  std::map<std::string, json> facts;
  // Keyed by quant, so the order of the entries does not matter. An entry without "gguf" becomes a
  // null value, which is what the Q2_K file of plain x bytes must give.
  for (const auto& entry : saved) facts[entry["quant"]] = entry.contains("gguf") ? entry["gguf"] : json();
  EXPECT_EQ(facts["Q2_K"], json());
  // Comparing parsed objects ignores the order of keys, which is why the raw text is searched as
  // well further down.
  EXPECT_EQ(facts["Q4_K_M"],
            json::parse(R"({"version":3,"architecture":"llama","tensors":2,"parameters":16,"context_length":4096})"));
  // The totals of the whole set, not of one shard: 3 shards of 2 tensors make 6, and at 8
  // parameters a tensor that is 48.
  EXPECT_EQ(facts["Q8_0"],
            json::parse(R"({"version":3,"architecture":"llama","tensors":6,"parameters":48,"context_length":4096})"));
  // The keys in the order the README shows them.
  EXPECT_TRUE(contains(r.out, R"("gguf":{"version":3,"architecture":"llama","tensors":2,"parameters":16,)"
                              R"("context_length":4096})"))
      << r.out;
}

}  // namespace
}  // namespace tavix
