// The transfer against the fake hub over the real HTTP client: what a dropped
// connection or a wrong body does on the wire and on disk.
#include <gtest/gtest.h>

#include "common/cancel.h"
#include "common/records.h"
#include "common/text.h"
#include "download/fakes.h"
#include "download/quant_download.h"
#include "download/transfer.h"
#include "hub/hub.h"
#include "hub/metadata.h"
#include "support/fake_hub.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

class TransferHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stopping the fake hub before its server loop has started hangs, so a
    // test that sends nothing would hang on a loaded machine: one answered
    // request proves the loop runs.
    hub::getFileSize(*client, hub::Hub(hub.baseURL(), ""), "owner/name", "warm-up");
    hub.clearLog();
  }

  // The fake hub as the run would see it, with the token as it stands.
  download::DownloadContext context(hub::HttpClient& api) {
    site_ = hub::Hub(hub.baseURL(), hfToken);
    return download::DownloadContext{.api = api, .transfers = *client, .hub = site_, .cancel = cancel, .clock = clock};
  }

  Result<std::int64_t> download(const std::string& path, std::int64_t knownSize = 0) {
    auto digest = fileHashes.find(path);
    return download::downloadFileDirect(context(*client), "owner/name", path, dir.path(),
                                        digest == fileHashes.end() ? "" : digest->second, knownSize, progress);
  }

  FakeHub hub;
  std::unique_ptr<hub::HttpClient> client = hub::makeClient(hub::downloadLimits());
  FakeClock clock;
  TempDir dir;
  Cancellation cancel;
  FileHashes fileHashes;
  std::string hfToken;
  download::QuantProgress progress;

 private:
  hub::Hub site_{"", ""};
};

TEST_F(TransferHubTest, DroppedConnectionIsRetriedAndTheFileIsComplete) {
  const std::string body = patternBody(3 << 20);
  hub.addFile("owner/name", "sub/model.gguf", body);
  Fault drop;
  drop.method = "GET";
  drop.times = 1;
  drop.dropAfter = 1 << 20;
  hub.addFault(FakeHub::resolvePath("owner/name", "sub/model.gguf"), drop);
  hfToken = "hf_secret";

  for (bool digestKnown : {true, false}) {
    SCOPED_TRACE(digestKnown ? "verified" : "unverified");
    hub.clearLog();
    fileHashes.clear();
    if (digestKnown) fileHashes["sub/model.gguf"] = hub.sha256Of("owner/name", "sub/model.gguf");
    if (!digestKnown) hub.addFault(FakeHub::resolvePath("owner/name", "sub/model.gguf"), drop);

    StdoutCapture out;
    auto result = download("sub/model.gguf");
    EXPECT_EQ(out.finish(), "\nRetry 1/3 for sub/model.gguf... (waiting 1s)");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(readFile(dir / "sub/model.gguf"), body);
    auto requests = hub.requestsTo(FakeHub::resolvePath("owner/name", "sub/model.gguf"));
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.header("Authorization"), "Bearer hf_secret");
    }
  }
}

TEST_F(TransferHubTest, UnparsableURLFailsAtOnce) {
  StdoutCapture out;
  // File paths are escaped on their way into the URL; a repository ID is not.
  auto result = download::downloadFileDirect(context(*client), "owner/na%zz", "m.gguf", dir.path(), "", 0, progress);
  EXPECT_EQ(out.finish(), "");
  ASSERT_FALSE(result.ok());
  // The client's own message, passed on without the retry wrapper.
  EXPECT_EQ(result.error().message,
            "Get \"" + hub.baseURL() + "/owner/na%zz/resolve/main/m.gguf\": invalid URL escape \"%zz\"");
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(clock.slept.empty());
}

TEST_F(TransferHubTest, QuantWithACorruptedShardIsFetchedAgain) {
  const std::string first = patternBody(200000), second = patternBody(300000);
  hub.addFile("owner/name", "m-00001-of-00002.gguf", first);
  hub.addFile("owner/name", "m-00002-of-00002.gguf", second);
  for (const std::string path : {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}) {
    fileHashes[path] = hub.sha256Of("owner/name", path);
  }
  Fault wrong;
  wrong.method = "GET";
  wrong.times = 1;
  wrong.wrongBytes = true;
  hub.addFault(FakeHub::resolvePath("owner/name", "m-00002-of-00002.gguf"), wrong);
  writeFile(dir / "m-00001-of-00002.gguf", first);  // already there and intact

  auto api = hub::makeClient(hub::apiLimits());
  Quant quant{.Name = "m", .Files = {"m-00002-of-00002.gguf", "m-00001-of-00002.gguf"}, .TotalSize = 500000};
  StdoutCapture out;
  Status status = download::downloadQuant(context(*api), quant, "owner/name", dir.path(), fileHashes);
  EXPECT_EQ(out.finish(),
            "Skipping existing verified file: m-00001-of-00002.gguf\n"
            "Downloading m-00002-of-00002.gguf...\n"
            "\nRetry 1/3 for m-00002-of-00002.gguf... (waiting 1s)"
            "\nOverall: 500.00 KB / 488.28 KiB / 500.00 KB / 488.28 KiB (100.0%)\n");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(readFile(dir / "m-00002-of-00002.gguf"), second);
  auto firstShard = hub.requestsTo(FakeHub::resolvePath("owner/name", "m-00001-of-00002.gguf"));
  ASSERT_EQ(firstShard.size(), 1u);
  EXPECT_EQ(firstShard[0].method, "HEAD");
}

// Short answers over the wire, through the quant download (whose size probe
// gives the file's real size): never a final file, and the attempt is retried.
TEST_F(TransferHubTest, ShortAnswersAreRetriedNeverKept) {
  const std::string body = patternBody(1 << 20);
  struct Case {
    std::string name;
    bool digestKnown;
    std::size_t servedBytes;
    bool noContentLength;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty 200", true, 0, false, "incomplete download: got 0 of 1048576 bytes"},
      {"half, without Content-Length", false, 524288, true, "incomplete download: got 524288 of 1048576 bytes"},
      {"1000 bytes short", false, body.size() - 1000, false, "incomplete download: got 1047576 of 1048576 bytes"},
  };
  auto api = hub::makeClient(hub::apiLimits());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "m" + std::to_string(i) + ".gguf";
    hub.addFile("owner/name", path, body);
    Fault shortAnswer;
    shortAnswer.method = "GET";
    shortAnswer.truncateTo = c.servedBytes;
    shortAnswer.noContentLength = c.noContentLength;
    hub.addFault(FakeHub::resolvePath("owner/name", path), shortAnswer);
    fileHashes.clear();
    if (c.digestKnown) fileHashes[path] = hub.sha256Of("owner/name", path);

    Quant quant{.Name = "m", .Files = {path}, .TotalSize = static_cast<std::int64_t>(body.size())};
    StdoutCapture out;
    Status status = download::downloadQuant(context(*api), quant, "owner/name", dir.path(), fileHashes);
    out.finish();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "download failed after 3 retries: " + c.error);
    int gets = 0;
    for (const auto& request : hub.requestsTo(FakeHub::resolvePath("owner/name", path)))
      gets += request.method == "GET";
    EXPECT_EQ(gets, 3);
  }
}

}  // namespace
}  // namespace tavix::testing
