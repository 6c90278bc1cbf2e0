/*
 * Runs downloadFileDirect against a scripted HTTP client, a fake clock and a temporary folder, and
 * checks what a caller can observe: the result or error text, the file left on disk, the requests,
 * the waits and the exact output. A test fills client.gets with the replies for a path, sets
 * fileHashes if the digest is to be known, and only then calls download(). Replies are used in
 * order, one per attempt, and a lone reply serves all three attempts. Client, clock, digests and
 * progress are shared within a test, so tests looping over cases reset them between rounds.
 */
#include "download/transfer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/text.h"
#include "download/fakes.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
using download::downloadFileDirect;

// Adds only a shorthand to the shared fixture. The members the tests change before a call, such as
// client, clock, progress, cancel and fileHashes, come from DownloadTest.
class TransferTest : public DownloadTest {
 protected:
  // Zero stands for unknown in both sizes. With quantTotal 0 the overall share stays at 0.0% and
  // the ETA at ---; with knownSize 0 the body is held to the announced Content-Length instead. The
  // digest is fetched as the call is made, so fileHashes must be filled before.
  Result<std::int64_t> download(const std::string& path, std::int64_t quantTotal = 0, std::int64_t knownSize = 0) {
    progress.total = quantTotal;
    return downloadFileDirect(context(), "owner/name", path, dir.path(), digestOf(path), knownSize, progress);
  }
};

// The body needs several reads: at 65536 bytes each, four reads give 262144 bytes and a fifth
// brings the remaining 37856. The folder "sub" does not exist beforehand, so the download has to
// create it.
TEST_F(TransferTest, WritesBodyAcrossChunksAndVerifiesDigest) {
  const std::string body = patternBody(300000);
  FakeReply reply;
  reply.body = body;
  client.gets["sub/model.gguf"] = {reply};
  fileHashes["sub/model.gguf"] = sha256Hex(body);
  hfToken = "secret";

  StdoutCapture out;
  auto result = download("sub/model.gguf", 300000);
  EXPECT_EQ(out.finish(), "");  // all within 200 ms: no progress line
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, 300000);
  EXPECT_EQ(readFile(dir / "sub/model.gguf"), body);

  ASSERT_EQ(client.requests.size(), 1u);
  const hub::Request& request = client.requests[0];
  EXPECT_EQ(request.method, hub::Method::Get);
  EXPECT_TRUE(endsWith(request.url, "/owner/name/resolve/main/sub/model.gguf")) << request.url;
  // The whole header list is compared, so a header sent in addition to the token would fail here
  // too.
  EXPECT_EQ(request.headers, (hub::Headers{{"Authorization", "Bearer secret"}}));

  struct stat st;
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  // umask() can only be read by setting it, so it is set to 0 for a moment and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode depends on who runs the test: a mask of 022 leaves 0755, a mask of 077
  // leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

// Three is the number of attempts, the first one included, although the message calls them
// retries. Waits fall only between attempts, 1 s and then 2 s, and none follows the last failure.
// The fake clock records them in slept, so the test does not really wait.
TEST_F(TransferTest, NotFoundOnEveryAttemptRetriesWithGrowingWaits) {
  client.gets["m.gguf"] = {statusReply(404, "404 Not Found")};

  StdoutCapture out;
  auto result = download("m.gguf");
  EXPECT_EQ(out.finish(), "\nRetry 1/3 for m.gguf... (waiting 1s)\nRetry 2/3 for m.gguf... (waiting 2s)");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "download failed after 3 retries: HF server returned status: 404 Not Found");
  EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
  EXPECT_EQ(client.getCount(), 3);
  EXPECT_FALSE(exists(dir / "m.gguf"));
}

// An answer that asks to wait is waited out for as long as it says (at most
// 5 minutes), in place of the usual backoff; each answer uses one attempt.
TEST_F(TransferTest, AnswersThatAskToWaitSetTheWait) {
  struct Case {
    std::vector<FakeReply> replies;
    std::vector<std::chrono::milliseconds> slept;
    std::string printed;
  };
  FakeReply ok;
  ok.body = "model";
  auto asking = [](long status, std::string text, hub::Headers headers) {
    FakeReply r = statusReply(status, std::move(text));
    r.headers = std::move(headers);
    return r;
  };
  // In the second case 3600 s is cut to the cap of 300 s, and t=12 in the RateLimit header gives
  // 12 s. Those two answers use up two attempts, so the body arrives on the third and last one.
  const std::vector<Case> cases = {
      {{asking(429, "429 Too Many Requests", {{"Retry-After", "7"}}), ok},
       {7000ms},
       "\nRetry 1/3 for m.gguf... (the hub asked to wait 7s)"},
      {{asking(503, "503 Service Unavailable", {{"Retry-After", "3600"}}),
        asking(429, "429 Too Many Requests", {{"RateLimit", "\"resolvers\";r=0;t=12"}}), ok},
       {300000ms, 12000ms},
       "\nRetry 1/3 for m.gguf... (the hub asked to wait 300s)\nRetry 2/3 for m.gguf... (the hub asked to wait 12s)"},
      // No time named: the usual waits.
      {{asking(429, "429 Too Many Requests", {}), ok}, {1000ms}, "\nRetry 1/3 for m.gguf... (waiting 1s)"},
  };
  for (const auto& c : cases) {
    client = FakeHttpClient{};  // a fresh script
    client.gets["m.gguf"] = c.replies;
    clock.slept.clear();
    StdoutCapture out;
    auto result = download("m.gguf");
    // Only the beginning of the output is compared; what may be printed after the retry lines does
    // not matter here.
    EXPECT_EQ(out.finish().substr(0, c.printed.size()), c.printed);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(clock.slept, c.slept) << c.printed;
    EXPECT_EQ(readFile(dir / "m.gguf"), "model");
  }
}

// A transport failure may pass, so it gets all three attempts. A malformed URL would fail the same
// way each time, so its error comes back after one request, without the "download failed after 3
// retries" prefix.
TEST_F(TransferTest, TransportFailuresAreRetriedButABadURLIsNot) {
  FakeReply refused;
  refused.failBeforeHead = hub::HttpError{hub::FailureKind::Transport, "connection refused"};
  client.gets["m.gguf"] = {refused};
  StdoutCapture out;
  auto result = download("m.gguf");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "download failed after 3 retries: connection refused");
  EXPECT_EQ(client.getCount(), 3);

  FakeReply badURL;
  badURL.failBeforeHead = hub::HttpError{hub::FailureKind::BadRequest, "parse \"x\": invalid URL escape"};
  client.gets["bad.gguf"] = {badURL};
  auto bad = download("bad.gguf");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "parse \"x\": invalid URL escape");
  EXPECT_EQ(client.getCount("bad.gguf"), 1);
  // The capture spans both downloads, so this also shows that the bad URL printed no retry line.
  EXPECT_EQ(out.finish(), "\nRetry 1/3 for m.gguf... (waiting 1s)\nRetry 2/3 for m.gguf... (waiting 2s)");
}

// The digest can be judged only when the whole body is there, so a mismatch must remove a file
// already written. Otherwise wrong bytes would stay under the model's name.
TEST_F(TransferTest, DigestMismatchOnEveryAttemptLeavesNoFile) {
  FakeReply reply;
  reply.body = "wrong bytes";
  client.gets["m.gguf"] = {reply};
  fileHashes["m.gguf"] = sha256Hex("right bytes");

  StdoutCapture out;
  auto result = download("m.gguf");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "download failed after 3 retries: hash mismatch or computation error");
  EXPECT_EQ(client.getCount(), 3);
  EXPECT_FALSE(exists(dir / "m.gguf"));
}

// A dropped connection, with and without a known digest, in the attempts' order.
TEST_F(TransferTest, InterruptedBodies) {
  const std::string body = patternBody(200000);
  FakeReply full;
  full.body = body;
  // Copied from full before failAfter is set, so the variants differ from the good reply only in
  // where the read fails.
  FakeReply partial = full;
  partial.failAfter = 70000;
  FakeReply allThenReset = full;  // every byte arrives, then the read fails
  allThenReset.failAfter = body.size();
  FakeReply resetAtOnce = full;  // the read fails before the first byte
  resetAtOnce.failAfter = 0;

  struct Case {
    std::string name;
    bool digestKnown;
    std::vector<FakeReply> script;
    std::string error;                // empty: success
    std::optional<std::size_t> left;  // size of the file left behind, none: no file
  };
  // The unverified case shows that each attempt starts the file over: three attempts deliver 70000
  // bytes each, yet 70000 are left, not 210000. With a known digest the same remainder is removed,
  // since it cannot match.
  const std::vector<Case> cases = {
      {"partial then full, verified", true, {partial, full}, "", body.size()},
      {"partial then full, unverified", false, {partial, full}, "", body.size()},
      // The transfer's own failure is told, not the digest of what it left,
      // which goes all the same.
      {"partial always, verified",
       true,
       {partial},
       "download failed after 3 retries: connection reset by peer",
       std::nullopt},
      {"partial always, unverified",
       false,
       {partial},
       "download failed after 3 retries: connection reset by peer",
       70000},
      {"reset before any byte, verified",
       true,
       {resetAtOnce},
       "download failed after 3 retries: connection reset by peer",
       std::nullopt},
      {"complete but reset, verified",
       true,
       {allThenReset},
       "download failed after 3 retries: connection reset by peer",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    client = fresh;
    // The file of the case before is removed first, so that whatever is found afterwards was left
    // by this case's own attempts.
    const std::string path = "m.gguf";
    ::unlink((dir / path).c_str());
    client.gets[path] = c.script;
    fileHashes.clear();
    if (c.digestKnown) fileHashes[path] = sha256Hex(body);

    StdoutCapture out;
    auto result = download(path);
    out.finish();
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, static_cast<std::int64_t>(body.size()));
      EXPECT_EQ(readFile(dir / path), body);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
    if (c.left) {
      ASSERT_TRUE(exists(dir / path));
      // One check serves both outcomes: for a success left is the full size and the prefix is the
      // whole body, for a failure it is the part that arrived.
      EXPECT_EQ(readFile(dir / path), body.substr(0, *c.left));
    } else {
      EXPECT_FALSE(exists(dir / path));
    }
  }
}

// Two kinds of link are planted where the file should go. The refusal is handled like any other
// failed attempt, so three requests are made although the link stays in place.
TEST_F(TransferTest, NeverWritesThroughASymlink) {
  TempDir outside;
  writeFile(outside / "victim", "keep me");
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir / "m.gguf").c_str()), 0);
  // A dangling link needs its own case: a plain open with O_CREAT follows it and creates the
  // missing target, so a check that looks only for an existing target would not be enough.
  ASSERT_EQ(::symlink((outside / "absent").c_str(), (dir / "dangling.gguf").c_str()), 0);
  FakeReply reply;
  reply.body = "payload";
  client.gets["m.gguf"] = {reply};
  client.gets["dangling.gguf"] = {reply};

  StdoutCapture out;
  for (const std::string path : {"m.gguf", "dangling.gguf"}) {
    auto result = download(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "download failed after 3 retries: refusing to write through symlink: " + (dir / path));
    EXPECT_EQ(client.getCount(path), 3);
  }
  out.finish();
  EXPECT_EQ(readFile(outside / "victim"), "keep me");
  EXPECT_FALSE(exists(outside / "absent"));
}

// The name is checked before anything else happens: no request, no retry line, and an error
// without the retry prefix. No reply is scripted because none may be asked for.
TEST_F(TransferTest, RefusesUnsafePathsWithoutARequest) {
  // Names are quoted in the messages with escapes, so the single backslash in a\b.gguf appears
  // doubled there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../escape.gguf",
       "refusing to download unsafe file name \"../escape.gguf\": "
       "unsafe path component in \"../escape.gguf\""},
      {"/etc/passwd", "refusing to download unsafe file name \"/etc/passwd\": absolute path \"/etc/passwd\""},
      {"a\\b.gguf", "refusing to download unsafe file name \"a\\\\b.gguf\": invalid characters in \"a\\\\b.gguf\""},
      {"", "refusing to download unsafe file name \"\": empty file name"},
  };
  StdoutCapture out;
  for (const auto& [path, message] : cases) {
    auto result = download(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().message, message);
  }
  EXPECT_EQ(out.finish(), "");
  EXPECT_TRUE(client.requests.empty());
}

// Cancelling ends the download without a retry and without output. The partial file stays even
// though its digest is known and cannot match, unlike after a dropped connection, where it is
// removed.
TEST_F(TransferTest, CancelMidBodyStopsAtOnceAndKeepsThePartialFile) {
  const std::string body = patternBody(5 * 65536);
  FakeReply reply;
  reply.body = body;
  // The signal arrives while the second read waits; that read's data is kept.
  reply.beforeChunk = [this](std::size_t chunk) {
    // Chunks count from 0, so 1 is the second read. Its data is still written, which gives the 2 x
    // 65536 bytes expected below out of five chunks.
    if (chunk == 1) cancel.request();
  };
  client.gets["m.gguf"] = {reply};
  fileHashes["m.gguf"] = sha256Hex(body);

  StdoutCapture out;
  auto result = download("m.gguf");
  EXPECT_EQ(out.finish(), "");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "download cancelled");
  EXPECT_EQ(client.getCount(), 1);
  EXPECT_EQ(readFile(dir / "m.gguf"), body.substr(0, 2 * 65536));
}

// An empty file is created empty, and verified like any other: an empty
// answer stands for a file whose digest is another one's only as a failure.
TEST_F(TransferTest, EmptyFileIsCreatedAndVerified) {
  for (const std::string& digest : {sha256Hex(""), sha256Hex("something else")}) {
    const bool right = digest == sha256Hex("");
    SCOPED_TRACE(right ? "digest of no bytes" : "digest of other bytes");
    // Old content makes both outcomes visible: on success the file must have been cut to nothing,
    // on a mismatch it must be gone rather than left as it was.
    writeFile(dir / "empty.gguf", "old content");
    FakeReply reply;
    client.gets["empty.gguf"] = {reply};
    fileHashes["empty.gguf"] = digest;

    StdoutCapture out;
    auto result = download("empty.gguf", 1000);
    // Taken before the branch because the mismatch case prints retry lines; only the good case has
    // to be silent.
    const std::string printed = out.finish();
    if (!right) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "download failed after 3 retries: hash mismatch or computation error");
      EXPECT_FALSE(exists(dir / "empty.gguf"));
      continue;
    }
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, 0);
    ASSERT_TRUE(exists(dir / "empty.gguf"));
    EXPECT_EQ(readFile(dir / "empty.gguf"), "");
  }
}

// Eight chunks of 1 MiB: the clock moves 1 s before the second and the last,
// so exactly two progress lines appear, the second with the smoothed speed
// (0.05 x 6 MB/s + 0.95 x 2 MB/s).
TEST_F(TransferTest, ProgressLines) {
  // Speeds are counted in MiB while the GB totals are decimal, so both units meet in the expected
  // lines.
  const std::int64_t mib = 1 << 20;
  FakeReply reply;
  reply.body = std::string(8 * mib, 'x');
  reply.chunkSize = mib;
  struct Case {
    std::string name;
    bool debug;
    std::optional<std::string> contentLength;
    std::int64_t quantTotal;
    std::string expected;
  };
  // First line: 2 MiB arrived within 1 s, so the speed is 2.00 and the overall share is 1002097152
  // of 3000000000 bytes, 33.4%. The remaining 1997902848 bytes at 2097152 per second take 952 s,
  // or 00:15:52. Second line: 8 MiB are done, the speed is 2.20, and 1991611392 bytes at about
  // 2306867 per second take 863 s, or 00:14:23. An unset contentLength announces the body's real
  // size; an empty one sends no length, so the file's own share and ETA stay unknown.
  const std::vector<Case> cases = {
      {"short", false, std::nullopt, 3000000000,
       "\rOverall:  33.4% (   1.00 GB /    3.00 GB) | Speed:    2.00 MB/s | ETA: 00:15:52"
       "\rOverall:  33.6% (   1.01 GB /    3.00 GB) | Speed:    2.20 MB/s | ETA: 00:14:23"},
      {"debug", true, std::nullopt, 3000000000,
       "\rDownloading big.gguf... [Overall:  33.4% | File:  25.0%]    2.00 MB/s"
       " (File ETA: 00:00:03 | Total ETA: 00:15:52)"
       "\rDownloading big.gguf... [Overall:  33.6% | File: 100.0%]    2.20 MB/s"
       " (File ETA: 00:00:00 | Total ETA: 00:14:23)"},
      {"debug without length", true, "", 3000000000,
       "\rDownloading big.gguf... [Overall:  33.4% | File:   0.0%]    2.00 MB/s"
       " (File ETA: --- | Total ETA: 00:15:52)"
       "\rDownloading big.gguf... [Overall:  33.6% | File:   0.0%]    2.20 MB/s"
       " (File ETA: --- | Total ETA: 00:14:23)"},
      {"short, unknown quant size", false, std::nullopt, 0,
       "\rOverall:   0.0% (   1.00 GB /    0.00 GB) | Speed:    2.00 MB/s | ETA: ---"
       "\rOverall:   0.0% (   1.01 GB /    0.00 GB) | Speed:    2.20 MB/s | ETA: ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    client = fresh;
    FakeReply scripted = reply;
    scripted.contentLength = c.contentLength;
    scripted.beforeChunk = [this](std::size_t chunk) {
      // The second chunk and the eighth, counted from 0. No time passes in between, so chunks 2 to
      // 6 print nothing.
      if (chunk == 1 || chunk == 7) clock.advance(1s);
    };
    client.gets["big.gguf"] = {scripted};
    debugMode = c.debug;
    // A finished download changes the shared progress, so each case starts again from 1 GB already
    // downloaded; without this the overall numbers would drift from case to case.
    progress.downloaded = 1000000000;
    progress.start = clock.now() - 1s;

    StdoutCapture out;
    auto result = download("big.gguf", c.quantTotal);
    EXPECT_EQ(out.finish(), c.expected);
    ASSERT_TRUE(result.ok()) << result.error().message;
  }
}

// Pins the boundary: the gap since the last line must exceed 200 ms, not just reach it.
TEST_F(TransferTest, ProgressWaitsMoreThan200ms) {
  FakeReply reply;
  reply.body = std::string(4 * 65536, 'x');
  reply.beforeChunk = [this](std::size_t chunk) {
    // The clock stands at 200 ms for the second chunk, 201 ms for the third and 401 ms for the
    // fourth.
    if (chunk > 0) clock.advance(chunk == 2 ? 1ms : 200ms);
  };
  client.gets["m.gguf"] = {reply};
  StdoutCapture out;
  ASSERT_TRUE(download("m.gguf", 4 * 65536).ok());
  // At 200 ms nothing yet, at 201 ms a line, at 401 ms (200 ms later) none.
  std::string printed = out.finish();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\r'), 1) << printed;
}

// A body of another length than the file must never pass for the file: not
// an empty 200 answer, not a body cut short without a Content-Length, not a
// Content-Length smaller than the size the probe gave, not more than it.
TEST_F(TransferTest, ShortBodiesAreIncompleteAndRetried) {
  const std::string body = patternBody(1 << 20);
  const auto size = static_cast<std::int64_t>(body.size());
  FakeReply full;
  full.body = body;
  // Builds a reply with the first n bytes of the body. An unset length announces those n bytes, so
  // the answer looks complete in itself; "" leaves the header out, and other text is sent as it
  // is.
  auto cut = [&](std::size_t n, std::optional<std::string> length) {
    FakeReply reply;
    reply.body = body.substr(0, n);
    reply.contentLength = std::move(length);
    return reply;
  };
  FakeReply overAnnounced = cut(1000, "2000");  // the stream ends early without an error

  struct Case {
    std::string name;
    bool digestKnown;
    std::int64_t knownSize;
    std::vector<FakeReply> script;
    std::string error;  // empty: success
    int gets;
  };
  // A size from the probe outweighs the Content-Length: a body of 1047576 bytes that matches its
  // own header is still measured against 1048576. Length is also judged before the digest, so the
  // empty answer is reported as incomplete, not as a hash mismatch.
  const std::vector<Case> cases = {
      {"empty 200, digest known",
       true,
       size,
       {cut(0, std::nullopt)},
       "download failed after 3 retries: incomplete download: got 0 of 1048576 bytes",
       3},
      {"cut short, no Content-Length",
       false,
       size,
       {cut(524288, "")},
       "download failed after 3 retries: incomplete download: got 524288 of 1048576 bytes",
       3},
      {"Content-Length below the probed size",
       false,
       size,
       {cut(size - 1000, std::nullopt)},
       "download failed after 3 retries: incomplete download: got 1047576 of 1048576 bytes",
       3},
      {"less than announced, size unknown",
       false,
       0,
       {overAnnounced},
       "download failed after 3 retries: incomplete download: got 1000 of 2000 bytes",
       3},
      {"short once, then whole", true, size, {cut(0, std::nullopt), full}, "", 2},
      // A known size is a cap: nothing is written past it.
      {"more than the probe said",
       false,
       size - 5,
       {full},
       "download failed after 3 retries: server sent more than 1048571 bytes",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the client drops the scripts and the request count of the case before, which the
    // check on c.gets relies on.
    FakeHttpClient fresh;
    client = fresh;
    client.gets["m.gguf"] = c.script;
    fileHashes.clear();
    if (c.digestKnown) fileHashes["m.gguf"] = sha256Hex(body);
    ::unlink((dir / "m.gguf").c_str());

    StdoutCapture out;
    auto result = download("m.gguf", size, c.knownSize);
    out.finish();
    EXPECT_EQ(client.getCount(), c.gets);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(readFile(dir / "m.gguf"), body);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// A full disk: run in a child with a small file size limit, where writes fail
// with EFBIG instead of killing the process. Fetching again cannot help, so
// the write error is reported at once and what was written stays.
TEST_F(TransferTest, AFullDiskStopsAtOnceWithTheWriteError) {
  // 400000 bytes against a limit of 100000. The write that crosses the limit is cut short at it
  // and the next one fails, so exactly the first 100000 bytes are on disk.
  const std::string body = patternBody(400000);
  // Both rounds expect the same remainder: after a write error the partial file stays even when
  // its digest is known.
  for (bool digestKnown : {false, true}) {
    SCOPED_TRACE(digestKnown ? "verified" : "unverified");
    FakeReply reply;
    reply.body = body;
    client.gets["m.gguf"] = {reply};
    fileHashes.clear();
    if (digestKnown) fileHashes["m.gguf"] = sha256Hex(body);
    const std::string report = dir / "report";

    // The limit applies to the whole process, and a lowered hard limit cannot be raised again
    // without privilege, so only a child may set it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::freopen("/dev/null", "w", stdout);
      // The report goes to a file opened before the limit is set and written
      // within it.
      std::FILE* out = std::fopen(report.c_str(), "w");
      // By default SIGXFSZ ends the process; once ignored, the write returns EFBIG and the code
      // under test can report it.
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {100000, 100000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto result = download("m.gguf", 0, static_cast<std::int64_t>(body.size()));
      // The request count changes only in the child's copy of the client, so it has to travel
      // through the report along with the message.
      std::fprintf(out, "%s\n%d", result.ok() ? "ok" : result.error().message.c_str(), client.getCount());
      // _exit does not flush stdio, so the report must be closed first. _exit is used so that the
      // child does not run the fixture's cleanup, which belongs to the parent.
      std::fclose(out);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(readFile(report), "write " + (dir / "m.gguf") + ": File too large\n1");
    EXPECT_EQ(readFile(dir / "m.gguf"), body.substr(0, 100000));
  }
}

}  // namespace
}  // namespace tavix::testing
