/*
 * Drives the download of a whole quant, a list of files fetched one after another, against a fake
 * client that answers both size probes and downloads. The tests register replies by path, place
 * local files where a case needs them, run the download and check the printed text, the files on
 * disk and the requests made. Files are taken in name order: each is probed for its size, then
 * skipped if the local copy fits or else fetched, and its bytes count towards the overall line. An
 * error or a cancel ends the run.
 */
#include "download/quant_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "download/fakes.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

class QuantDownloadTest : public DownloadTest {
 protected:
  // Serves path with content, its size probe and (optionally) its digest.
  void serve(const std::string& path, const std::string& content, bool digestKnown = true) {
    // The probed size is taken from the body, so the two agree. With digestKnown false the path
    // gets no entry in fileHashes, and a local copy is then judged by its size alone.
    FakeReply reply;
    reply.body = content;
    client.gets[path] = {reply};
    client.sizes[path] = static_cast<std::int64_t>(content.size());
    if (digestKnown) fileHashes[path] = sha256Hex(content);
  }

  // The fake client serves both the size probes and the downloads.
  Status run(Quant& quant) { return download::downloadQuant(context(), quant, "owner/name", dir.path(), fileHashes); }
};

TEST_F(QuantDownloadTest, SkipsPresentFilesWithoutDownloading) {
  struct Case {
    bool debug;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false,
       "Skipping existing file: empty.gguf\n"
       "Skipping existing verified file: m-00001-of-00002.gguf\n"
       "Skipping existing file: m-00002-of-00002.gguf\n"},
      {true,
       "File empty.gguf already downloaded (0 B), skipping (no hash available)...\n"
       "File m-00001-of-00002.gguf already downloaded and verified (2.00 KB / 1.95 KiB), skipping...\n"
       "File m-00002-of-00002.gguf already downloaded (999 B), skipping (no hash available)...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug ? "debug" : "plain");
    client = FakeHttpClient();
    fileHashes.clear();
    serve("m-00001-of-00002.gguf", std::string(2000, 'a'));
    serve("m-00002-of-00002.gguf", std::string(999, 'b'), false);
    writeFile(dir / "m-00001-of-00002.gguf", std::string(2000, 'a'));
    writeFile(dir / "m-00002-of-00002.gguf", std::string(999, 'b'));
    // Its size probe fails: the empty local file matches the size 0.
    writeFile(dir / "empty.gguf", "");
    debugMode = c.debug;
    Quant quant{
        .Name = "m", .Files = {"m-00002-of-00002.gguf", "m-00001-of-00002.gguf", "empty.gguf"}, .TotalSize = 2999};

    StdoutCapture out;
    Status status = run(quant);
    EXPECT_EQ(out.finish(), c.expected);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(client.getCount(), 0);
    // One probe for each file, though nothing is fetched: the remote size is needed before a local
    // file can be skipped.
    EXPECT_EQ(client.headCount(), 3);
  }
}

TEST_F(QuantDownloadTest, FetchesMissingAndCorruptFilesInNameOrder) {
  const std::string b = patternBody(1500), c = patternBody(700), upper = patternBody(1000);
  serve("b.gguf", b);
  serve("a.gguf", c);
  serve("C.gguf", upper, false);
  writeFile(dir / "b.gguf", std::string(1500, 'x'));  // right size, wrong digest
  Quant quant{.Name = "q", .Files = {"b.gguf", "a.gguf", "C.gguf"}, .TotalSize = 3200};

  StdoutCapture out;
  Status status = run(quant);
  // The sums run 1000, 1700, 3200 of 3200 bytes. 1000 bytes are 1.00 KB but stay in bytes on the
  // binary side, being under 1024; 1000 / 3200 is 31.25%, an exact tie that prints as 31.2.
  EXPECT_EQ(out.finish(),
            "Downloading C.gguf...\n"
            "\nOverall: 1.00 KB / 1000.00 B / 3.20 KB / 3.12 KiB (31.2%)\n"
            "Downloading a.gguf...\n"
            "\nOverall: 1.70 KB / 1.66 KiB / 3.20 KB / 3.12 KiB (53.1%)\n"
            "Downloading b.gguf...\n"
            "\nOverall: 3.20 KB / 3.12 KiB / 3.20 KB / 3.12 KiB (100.0%)\n");
  ASSERT_TRUE(status.ok()) << status.error().message;
  // The caller's own list is left sorted, by byte value: the capital C comes before a and b.
  EXPECT_EQ(quant.Files, (std::vector<std::string>{"C.gguf", "a.gguf", "b.gguf"}));
  EXPECT_EQ(readFile(dir / "b.gguf"), b);
  EXPECT_EQ(readFile(dir / "a.gguf"), c);
  EXPECT_EQ(readFile(dir / "C.gguf"), upper);

  std::vector<std::string> order;
  for (const auto& request : client.requests) {
    order.push_back((request.method == hub::Method::Head ? "HEAD " : "GET ") + FakeHttpClient::pathOf(request.url));
  }
  // Each probe comes right before its own download, rather than all probes first.
  EXPECT_EQ(order, (std::vector<std::string>{"HEAD C.gguf", "GET C.gguf", "HEAD a.gguf", "GET a.gguf", "HEAD b.gguf",
                                             "GET b.gguf"}));
}

TEST_F(QuantDownloadTest, DebugMessagesAndUnknownQuantSize) {
  serve("x-00001-of-00002.gguf", std::string(1200, 'a'));
  serve("x-00002-of-00002.gguf", std::string(10, 'b'));
  debugMode = true;
  // A total of 0 cannot serve as a divisor: the overall line shows 0.0% after the first file and
  // 100.0% after the last, while the sum still grows from 1200 to 1210 bytes.
  Quant quant{.Name = "x", .Files = {"x-00001-of-00002.gguf", "x-00002-of-00002.gguf"}, .TotalSize = 0};

  StdoutCapture out;
  Status status = run(quant);
  EXPECT_EQ(out.finish(),
            "Downloading x-00001-of-00002.gguf (1.20 KB / 1.17 KiB remote)...\n"
            "\nOverall: 1.20 KB / 1.17 KiB / 0 B (0.0%)\n"
            "Downloading x-00002-of-00002.gguf (10 B remote)...\n"
            "\nOverall: 1.21 KB / 1.18 KiB / 0 B (100.0%)\n");
  ASSERT_TRUE(status.ok()) << status.error().message;
}

// Two shards of 2^32 bytes: the first is present (a sparse file) apart from
// its last 1000 bytes, which arrive as a third file, so the running sum
// reaches 2^32 without moving 4 GiB.
TEST_F(QuantDownloadTest, OverallLineForLargeShards) {
  const std::int64_t shard = std::int64_t{1} << 32;
  {
    int fd = ::open((dir / "a.gguf").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, shard - 1000), 0);
    ::close(fd);
  }
  // No digest is registered, so the size alone settles the skip and nearly 4 GiB of zeros need not
  // be hashed.
  client.sizes["a.gguf"] = shard - 1000;
  serve("b.gguf", patternBody(1000), false);
  Quant quant{.Name = "m", .Files = {"a.gguf", "b.gguf"}, .TotalSize = 2 * shard};

  StdoutCapture out;
  Status status = run(quant);
  // The skipped file counts too: 4294966296 + 1000 is 4294967296, half of 8589934592. Neither
  // value fits in 32 bits, so a narrower sum would wrap to 0.
  EXPECT_EQ(out.finish(),
            "Skipping existing file: a.gguf\n"
            "Downloading b.gguf...\n"
            "\nOverall: 4.29 GB / 4.00 GiB / 8.59 GB / 8.00 GiB (50.0%)\n");
  ASSERT_TRUE(status.ok()) << status.error().message;
}

TEST_F(QuantDownloadTest, FirstErrorEndsTheQuantAndClearsDownloadActive) {
  serve("a.gguf", "aaa");
  serve("c.gguf", "ccc");
  client.gets["b.gguf"] = {statusReply(404, "404 Not Found")};
  // The probe of b.gguf succeeds, so the error comes from its download.
  client.sizes["b.gguf"] = 3;
  std::vector<bool> activeDuringTransfer;
  // Samples the flag while a.gguf is being received; its three bytes come as one chunk, hence the
  // single entry expected below.
  client.gets["a.gguf"][0].beforeChunk = [&](std::size_t) { activeDuringTransfer.push_back(cancel.downloadActive()); };
  Quant quant{.Name = "q", .Files = {"c.gguf", "b.gguf", "a.gguf"}, .TotalSize = 9};

  StdoutCapture out;
  Status status = run(quant);
  out.finish();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "download failed after 3 retries: HF server returned status: 404 Not Found");
  EXPECT_EQ(activeDuringTransfer, std::vector<bool>{true});
  EXPECT_FALSE(cancel.downloadActive());
  EXPECT_EQ(client.headCount("c.gguf"), 0);  // never reached
  EXPECT_FALSE(exists(dir / "c.gguf"));
}

TEST_F(QuantDownloadTest, CancelBetweenFilesStopsBeforeTheNextProbe) {
  serve("a.gguf", "aaa");
  serve("b.gguf", "bbb");
  // Cancels once the whole body has been delivered, so a.gguf still completes and is counted, 3 of
  // 6 bytes, and the cancel takes effect before b.gguf is probed.
  client.gets["a.gguf"][0].afterBody = [this] { cancel.request(); };
  Quant quant{.Name = "q", .Files = {"b.gguf", "a.gguf"}, .TotalSize = 6};

  StdoutCapture out;
  Status status = run(quant);
  EXPECT_EQ(out.finish(), "Downloading a.gguf...\n\nOverall: 3 B / 6 B (50.0%)\n");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "download cancelled");
  EXPECT_EQ(client.headCount("b.gguf"), 0);
  EXPECT_EQ(readFile(dir / "a.gguf"), "aaa");
  EXPECT_FALSE(cancel.downloadActive());
}

}  // namespace
}  // namespace tavix::testing
