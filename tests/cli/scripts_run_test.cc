// End-to-end runs of what scripts rely on: tags on the repository
// reference, names in a choice, TAVIX_FORMAT=json and one commit for the
// whole run.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/fake_hub.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using nlohmann::json;
using testing::contains;
using testing::FakeFile;
using testing::FakeHub;
using testing::readFile;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;

const std::string kRepo = "owner/model";
const std::string q4(2000, '4'), q8(3000, '8');

class ScriptsRunTest : public testing::HubRunTest {
 protected:
  void SetUp() override {
    hub.addFile(kRepo, "model-Q4_K_M.gguf", q4);
    hub.addFile(kRepo, "model-Q8_0.gguf", q8);
    hub.addFile(kRepo, "README.md", "hello");
  }
  RunResult run(std::vector<std::string> args, std::string stdinText = "\n") {
    return runProgram(tavixBinary(), options(std::move(args), std::move(stdinText)));
  }
  // A run for scripts: no token in the environment, no merge tool saved.
  RunResult runJson(std::vector<std::string> args, std::string stdinText = "1\n1\n") {
    RunOptions o = options(std::move(args), std::move(stdinText));
    o.env.erase("HF_TOKEN");
    o.env["TAVIX_FORMAT"] = "json";
    return runProgram(tavixBinary(), o);
  }
  // The only document on standard output.
  static json documentOf(const RunResult& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return json::parse(r.out);
  }
};

TEST_F(ScriptsRunTest, TagOnTheReferencePicksItsQuant) {
  RunResult r = run({kRepo + ":q8_0"}, "");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "Enter comma separated values")) << r.out;
  EXPECT_EQ(readFile(work / "model-q8_0.gguf"), q8);
  // No request carried the tag.
  for (const auto& req : hub.requests()) EXPECT_FALSE(contains(req.target, "q8_0")) << req.target;
  EXPECT_EQ(hub.requestsTo(FakeHub::listingPath(kRepo)).size(), 1u);

  // An explicit choice wins over the tag; a name in a choice is its number.
  RunResult chosen = run({"-r", kRepo + ":Q8_0", "-c", "Q4_K_M"}, "");
  EXPECT_EQ(chosen.exitCode, 0) << chosen.out;
  EXPECT_EQ(readFile(work / "model-q4_k_m.gguf"), q4);

  RunResult missing = run({kRepo + ":Q2_K"}, "\n1\n");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.out.ends_with("Invalid selection: tag 'Q2_K' names no quant here (there are: Q4_K_M, Q8_0)\n"))
      << missing.out;
}

TEST_F(ScriptsRunTest, JsonDryRunIsOneDocumentAndAsksNothing) {
  RunResult r = runJson({"-d", kRepo});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const json doc = documentOf(r);
  EXPECT_EQ(doc["repo"], kRepo);
  EXPECT_EQ(doc["revision"], "main");
  ASSERT_EQ(doc["quants"].size(), 2u);
  const json& first = doc["quants"][0];
  EXPECT_EQ(first["number"], 1);
  EXPECT_EQ(first["name"], "model-Q4_K_M");
  EXPECT_EQ(first["quant"], "Q4_K_M");
  EXPECT_EQ(first["size"], 2000);
  EXPECT_EQ(first["files"], json::parse(R"([{"path":"model-Q4_K_M.gguf","size":2000,"sha256":")" +
                                        hub.sha256Of(kRepo, "model-Q4_K_M.gguf") + R"("}])"));
  // Every line of the run went to standard error; no question was asked and
  // no request carried a token.
  EXPECT_TRUE(r.err.starts_with("tavix (v2.3)\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Available files:")) << r.err;
  EXPECT_FALSE(contains(r.err, "Enter")) << r.err;
  for (const auto& req : hub.requests()) EXPECT_EQ(req.headerCount("Authorization"), 0) << req.path;
}

TEST_F(ScriptsRunTest, JsonDownloadNamesWhatWasSaved) {
  RunResult r = runJson({kRepo, "q8_0,1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const json doc = documentOf(r);
  EXPECT_EQ(doc["repo"], kRepo);
  EXPECT_EQ(doc["saved"], json::parse(R"([{"quant":"Q8_0","name":"model-Q8_0","paths":["model-q8_0.gguf"],"size":3000},
        {"quant":"Q4_K_M","name":"model-Q4_K_M","paths":["model-q4_k_m.gguf"],"size":2000}])"));
  EXPECT_EQ(readFile(work / "model-q8_0.gguf"), q8);
  // Standard error is no terminal here: no progress line was drawn.
  EXPECT_FALSE(contains(r.err, "\r")) << r.err;
  EXPECT_TRUE(contains(r.err, "Done!")) << r.err;
}

TEST_F(ScriptsRunTest, JsonFailuresStillGiveOneDocument) {
  // No choice: nothing is asked (standard input holds an answer that would
  // be taken), the run fails.
  RunResult noChoice = runJson({kRepo});
  EXPECT_EQ(noChoice.exitCode, 1);
  json doc = documentOf(noChoice);
  EXPECT_EQ(doc["repo"], kRepo);
  EXPECT_EQ(doc["status"], 1);
  EXPECT_EQ(doc["error"], "Invalid selection: no selection provided");
  EXPECT_FALSE(testing::exists(work / "model-q4_k_m.gguf"));

  RunResult unknown = runJson({"nobody/nothing", "1"});
  EXPECT_EQ(unknown.exitCode, 1);
  doc = documentOf(unknown);
  EXPECT_EQ(doc["repo"], "nobody/nothing");
  EXPECT_TRUE(doc["revision"].is_null());
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("Error analyzing repo: HF API error: 404")) << doc;

  // Any other format is refused before a request, in text.
  hub.clearLog();
  RunOptions o = options({kRepo, "1"});
  o.env["TAVIX_FORMAT"] = "JSON";
  RunResult refused = runProgram(tavixBinary(), o);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "tavix (v2.3)\nError: TAVIX_FORMAT must be text or json, not \"JSON\"\n");
  EXPECT_TRUE(hub.requests().empty());
}

// A cancelled download asks nothing: the folder stays, the document says why.
TEST_F(ScriptsRunTest, JsonCancelKeepsTheFolderWithoutAsking) {
  hub.addFile(kRepo, "slow-Q4_0.gguf", std::string(100000, 's'));
  hub.addFault(FakeHub::resolvePath(kRepo, "slow-Q4_0.gguf"),
               {.method = "GET", .trickle = std::chrono::milliseconds(5)});
  RunOptions o = options({kRepo, "slow-q4_0"}, "\ny\n");
  o.env["TAVIX_FORMAT"] = "json";
  testing::Child child(tavixBinary(), o);
  // Signalled once the body flows, so the signal cancels the download.
  auto flowing = [&] {
    for (const auto& req : hub.requestsTo(FakeHub::resolvePath(kRepo, "slow-Q4_0.gguf")))
      if (req.method == "GET") return true;
    return false;
  };
  for (int i = 0; i < 1000 && !flowing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.signal(SIGINT);
  RunResult r = child.waitAtMost(std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 130) << r.err;
  const json doc = documentOf(r);
  EXPECT_EQ(doc["status"], 130);
  EXPECT_EQ(doc["error"], "download cancelled");
  EXPECT_TRUE(contains(r.err, "Kept (no question is asked with TAVIX_FORMAT=json")) << r.err;
  EXPECT_TRUE(testing::exists(work / ".incomplete_slow-q4_0"));
}

// A push to the repository during a run does not reach it: every file
// request after the listing names the listed commit.
TEST_F(ScriptsRunTest, PushDuringTheRunDoesNotMixCommits) {
  const std::string repo = "owner/sharded";
  const std::string before = "0123456789abcdef0123456789abcdef01234567";
  const std::string after = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string first = "m-Q4_0-00001-of-00002.gguf", second = "m-Q4_0-00002-of-00002.gguf";
  const std::string shard1(4000, '1'), shard2(4000, '2');
  hub.addFile(repo, first, shard1);
  hub.addFile(repo, second, shard2);
  hub.setCommit(repo, before);
  FakeFile pushed{.path = second, .content = std::string(4000, 'X')};
  hub.pushWhenFetched(repo, first, after, {pushed});

  RunResult r = run({repo, "1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(hub.sha256Of(repo, second), testing::sha256Hex(pushed.content));  // the push happened
  EXPECT_EQ(readFile(work / second), shard2);
  EXPECT_EQ(readFile(work / first), shard1);
  for (const auto& req : hub.requests()) {
    if (req.path == FakeHub::listingPath(repo)) continue;
    EXPECT_TRUE(contains(req.path, "/" + before + "/")) << req.method << " " << req.path;
  }
  int gets = 0;
  for (const auto& req : hub.requestsTo(FakeHub::resolvePath(repo, second, before))) gets += req.method == "GET";
  EXPECT_EQ(gets, 1);
}

TEST_F(ScriptsRunTest, ListingTextIsTamed) {
  // The reference is printed escaped, as any outside text is.
  RunResult screen = run({"\x1b[2J/x"}, "");
  EXPECT_EQ(screen.exitCode, 1);
  EXPECT_TRUE(contains(screen.out, "Fetching file list for \\x1b[2J/x...\n")) << screen.out;
  EXPECT_FALSE(contains(screen.out, "\x1b")) << screen.out;

  // A listing of many entries with bad names warns three times, then counts.
  std::string body = R"({"siblings":[{"rfilename":"model-Q4_K_M.gguf"})";
  for (int i = 0; i < 10; ++i) body += ",{}";
  hub.setListingBody(kRepo, body + "]}");
  RunResult r = run({"-d", kRepo});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string warning = "Warning: skipping file with unsafe name \"\": empty file name\n";
  EXPECT_TRUE(contains(r.out, "\n" + warning + warning + warning +
                                  "Warning: skipped 7 more files with unsafe names\nAnalyzing 1 candidate files...\n"))
      << r.out;
}

// An interrupt while the listing is awaited ends the run at once, and a
// script still gets its document.
TEST_F(ScriptsRunTest, JsonInterruptDuringTheListingGivesADocument) {
  hub.addFault(FakeHub::listingPath(kRepo), {.latency = std::chrono::seconds(20)});
  RunOptions o = options({kRepo, "1"});
  o.env["TAVIX_FORMAT"] = "json";
  testing::Child child(tavixBinary(), o);
  for (int i = 0; i < 1000 && hub.requestsTo(FakeHub::listingPath(kRepo)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child.signal(SIGINT);
  RunResult r = child.waitAtMost(std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 130) << r.err;
  const json doc = documentOf(r);
  EXPECT_EQ(doc["status"], 130);
  EXPECT_EQ(doc["repo"], kRepo);
  EXPECT_TRUE(doc["revision"].is_null());
}

// A setting refused at start still leaves a document that names the
// repository of the command line; TAVIX_PROGRESS is refused as
// TAVIX_FORMAT is, before any request.
TEST_F(ScriptsRunTest, RefusalsAtStartNameTheRepository) {
  RunOptions o = options({kRepo + ":Q8_0"});
  o.env["TAVIX_FORMAT"] = "json";
  o.env["TAVIX_REUSE"] = "2";
  RunResult reuse = runProgram(tavixBinary(), o);
  EXPECT_EQ(reuse.exitCode, 1) << reuse.err;
  const json doc = documentOf(reuse);
  EXPECT_EQ(doc["repo"], kRepo);
  EXPECT_EQ(doc["status"], 1);
  EXPECT_TRUE(contains(doc["error"].get<std::string>(), "TAVIX_REUSE")) << doc;

  o = options({kRepo, "1"});
  o.env["TAVIX_PROGRESS"] = "dots";
  RunResult progress = runProgram(tavixBinary(), o);
  EXPECT_EQ(progress.exitCode, 1);
  EXPECT_TRUE(progress.out.ends_with("\nError: TAVIX_PROGRESS must be live or lines, not \"dots\"\n")) << progress.out;
  EXPECT_TRUE(hub.requests().empty());
}

// Of a repeated top-level "sha" the last one counts, as for the listing's
// other keys: one that is not a text leaves the run on main.
TEST_F(ScriptsRunTest, RepeatedCommitKeyDecidesByTheLast) {
  const std::string c1 = "0123456789abcdef0123456789abcdef01234567";
  const std::string c2 = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string siblings = R"("siblings":[{"rfilename":"model-Q4_K_M.gguf"}])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sha":")" + c1 + R"(",)" + siblings + R"(,"sha":{}})", "main"},
      {R"({"sha":")" + c1 + R"(",)" + siblings + R"(,"sha":null})", "main"},
      {R"({"sha":[1],)" + siblings + R"(,"sha":")" + c2 + R"("})", c2},
      {R"({"sha":")" + c1 + R"(",)" + siblings + R"(,"sha":")" + c2 + R"("})", c2},
  };
  for (const auto& [body, revision] : cases) {
    hub.setListingBody(kRepo, body);
    RunResult r = runJson({"-d", kRepo});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(documentOf(r)["revision"], revision) << body;
  }
}

// A log of a long JSON-mode download: standard error, no terminal, gets a
// plain progress line now and then, and never a carriage return.
TEST_F(ScriptsRunTest, JsonDownloadLogsProgress) {
  const std::int64_t rate = 64 * 1024;
  hub.addFile(kRepo, "slow-Q4_0.gguf", std::string(static_cast<std::size_t>(rate * 30), 's'));  // 30 s
  hub.addFault(FakeHub::resolvePath(kRepo, "slow-Q4_0.gguf"), {.method = "GET", .bytesPerSecond = rate});
  RunResult r = runJson({kRepo, "slow-q4_0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  int lines = 0;
  for (std::size_t at = r.err.find("\nProgress slow-Q4_0.gguf: "); at != std::string::npos;
       at = r.err.find("\nProgress slow-Q4_0.gguf: ", at + 1))
    ++lines;
  EXPECT_GE(lines, 2) << r.err;
  EXPECT_EQ(documentOf(r)["saved"].size(), 1u);
}

}  // namespace
}  // namespace tavix
