#include "download/hub_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "download/fakes.h"
#include "download/progress_record.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

const std::string kBytes = "bytes of the model";
const std::string kDigest = sha256Hex(kBytes);
const std::int64_t kSize = static_cast<std::int64_t>(kBytes.size());

// Which blob a lookup takes: this repository's own folder first, then the
// other repositories' folders in name order; only a regular file of the
// right size under the digest's own name.
TEST(FindCachedBlob, TakesTheFirstFittingBlobInLookupOrder) {
  const std::string blob = "/blobs/" + kDigest;
  struct Case {
    std::string name;
    std::function<void(const TempDir& cache)> fill;
    std::string found;  // folder of the blob taken; empty: none
  };
  const std::vector<Case> cases = {
      {"own folder first",
       [&](const TempDir& c) {
         writeFile(c / ("models--a--first" + blob), kBytes);
         writeFile(c / ("models--owner--name" + blob), kBytes);
       },
       "models--owner--name"},
      {"then others in name order",
       [&](const TempDir& c) {
         writeFile(c / ("models--b--second" + blob), kBytes);
         writeFile(c / ("models--a--first" + blob), kBytes);
       },
       "models--a--first"},
      {"wrong size is passed over",
       [&](const TempDir& c) {
         writeFile(c / ("models--owner--name" + blob), kBytes + "!");
         writeFile(c / ("models--z--last" + blob), kBytes);
       },
       "models--z--last"},
      {"a link is not a blob",
       [&](const TempDir& c) {
         writeFile(c / "elsewhere", kBytes);
         std::filesystem::create_directories(c / "models--owner--name/blobs");
         std::filesystem::create_symlink(c / "elsewhere", c / ("models--owner--name" + blob));
       },
       ""},
      {"nor a pipe, which is never opened",
       [&](const TempDir& c) {
         std::filesystem::create_directories(c / "models--owner--name/blobs");
         ASSERT_EQ(::mkfifo((c / ("models--owner--name" + blob)).c_str(), 0644), 0);
       },
       ""},
      {"a blob being written has another name",
       [&](const TempDir& c) { writeFile(c / ("models--owner--name" + blob + ".incomplete"), kBytes); }, ""},
      {"only model folders are looked in", [&](const TempDir& c) { writeFile(c / ("datasets--a--b" + blob), kBytes); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache;
    c.fill(cache);
    auto found = download::findCachedBlob(cache.path(), "owner/name", kDigest, kSize);
    EXPECT_EQ(found ? found->path : "", c.found.empty() ? "" : cache / (c.found + blob));
  }

  // A digest that is not one never becomes a path.
  TempDir cache;
  writeFile(cache / "models--owner--name/blobs/x", kBytes);
  for (const std::string& digest : {std::string("x"), std::string("../blobs/x"), std::string(64, 'A'), std::string()}) {
    EXPECT_FALSE(download::findCachedBlob(cache.path(), "owner/name", digest, kSize)) << digest;
  }
  EXPECT_FALSE(download::findCachedBlob("", "owner/name", kDigest, kSize));

  // Without a size to match (the free-space estimate), any regular file counts.
  writeFile(cache / ("models--owner--name/blobs/" + kDigest), kBytes + "!");
  auto anySize = download::findCachedBlob(cache.path(), "owner/name", kDigest, std::nullopt);
  ASSERT_TRUE(anySize);
  EXPECT_EQ(anySize->size, kSize + 1);
  EXPECT_FALSE(download::findCachedBlob(cache.path(), "owner/name", kDigest, kSize));
}

// Looking through the other repositories' folders lists the cache's root,
// which leaves its access time as it was (the cache is someone else's), as
// reading a blob does.
TEST(FindCachedBlob, ListingTheRootLeavesItsAccessTime) {
  TempDir cache;
  writeFile(cache / ("models--a--first/blobs/" + kDigest), kBytes);
  // Old enough that any read of the folder would move it, even under relatime.
  const struct timespec times[2] = {{::time(nullptr) - 3 * 86400, 0}, {::time(nullptr) - 4 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.path().c_str(), times, 0), 0);
  auto found = download::findCachedBlob(cache.path(), "owner/name", kDigest, kSize);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, cache / ("models--a--first/blobs/" + kDigest));
  struct stat st;
  ASSERT_EQ(::stat(cache.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
}

// A copy that cannot finish stops reading and both of the threads that hash
// and write the chunks read ahead, and says why: a blob that ends before its
// size (cut short after it was opened), or a cancel heard between two
// chunks. What was written is the blob's own first bytes, never more than
// was read.
TEST(CopyHashed, AShortBlobOrACancelStopsEveryStage) {
  constexpr std::size_t chunk = 4 << 20;
  const std::string bytes = patternBody(3 * chunk + 100);
  TempDir dir;
  writeFile(dir / "blob", bytes);
  struct Case {
    std::string name;
    std::int64_t size;  // the size the copy is asked for
    int cancelAtChunk;  // 0: never
    std::string error;
  };
  const auto whole = static_cast<std::int64_t>(bytes.size());
  const std::vector<Case> cases = {
      {"the blob ends in a chunk", whole + 1000, 0,
       fmt::format("{} ended after {} of {} bytes", dir / "blob", whole, whole + 1000)},
      {"the blob ends between chunks", 5 * static_cast<std::int64_t>(chunk), 0,
       fmt::format("{} ended after {} of {} bytes", dir / "blob", whole, 5 * chunk)},
      {"a cancel after the second chunk", whole, 2, "download cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd in(::open((dir / "blob").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(in && out);
    int chunks = 0, writeError = 0;
    auto digest = download::copyHashed(
        in.get(), dir / "blob", out.get(), dir / "copy", c.size,
        [&](std::size_t) -> Status {
          if (++chunks == c.cancelAtChunk) return Error{"download cancelled"};
          return {};
        },
        writeError);
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error().message, c.error);
    EXPECT_EQ(writeError, 0);
    const std::string copied = readFile(dir / "copy");
    EXPECT_EQ(copied, bytes.substr(0, copied.size()));
  }
}

class ReuseTest : public DownloadTest {
 protected:
  Result<bool> reuse(const std::string& path, const std::string& digest = kDigest) {
    return download::reuseFromHubCache(context(), cacheRoot, "owner/name", path, dir.path(), digest, kSize, progress);
  }
  std::string blobPath() const { return cacheRoot + "/models--owner--name/blobs/" + kDigest; }

  TempDir cache;
  ShmDir otherFileSystem;
  std::string cacheRoot = cache.path();
};

// A matching blob replaces a partial download and its record; one that does
// not match leaves everything as it was. The cache is only read.
TEST_F(ReuseTest, PutsOnlyVerifiedBytesInPlace) {
  struct Case {
    std::string name;
    std::string root;
    std::string blobBytes;
    bool reused;
    std::string printed;
  };
  const std::string wrong(kBytes.size(), 'w');
  const std::vector<Case> cases = {
      {"matches", cache.path(), kBytes, true, "Reusing sub/m.gguf from the local hub cache...\n"},
      {"matches, copied from another file system", otherFileSystem.path(), kBytes, true,
       "Reusing sub/m.gguf from the local hub cache...\n"},
      {"other bytes under the digest's name", cache.path(), wrong, false,
       "Reusing sub/m.gguf from the local hub cache...\n"
       "\nCould not reuse sub/m.gguf from the local hub cache: its bytes do not match the digest; downloading it "
       "instead.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cacheRoot = c.root;
    writeFile(blobPath(), c.blobBytes);
    struct stat before;
    ASSERT_EQ(::stat(blobPath().c_str(), &before), 0);
    writeFile(dir / "sub/m.gguf", "partial");
    writeFile(download::recordPath(dir / "sub/m.gguf"), "record");

    StdoutCapture out;
    auto reused = reuse("sub/m.gguf");
    EXPECT_EQ(out.finish(), c.printed);
    ASSERT_TRUE(reused.ok()) << reused.error().message;
    EXPECT_EQ(*reused, c.reused);
    EXPECT_EQ(readFile(dir / "sub/m.gguf"), c.reused ? kBytes : "partial");
    EXPECT_EQ(exists(download::recordPath(dir / "sub/m.gguf")), !c.reused);
    EXPECT_FALSE(exists(dir / "sub/m.gguf.tavix-reuse"));
    struct stat after;
    ASSERT_EQ(::stat(blobPath().c_str(), &after), 0);
    EXPECT_EQ(readFile(blobPath()), c.blobBytes);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(ReuseTest, NothingToReuseAndCancel) {
  writeFile(blobPath(), kBytes);
  StdoutCapture out;
  // No digest, another digest, an unsafe path: not taken, nothing printed.
  EXPECT_FALSE(*reuse("m.gguf", ""));
  EXPECT_FALSE(*reuse("m.gguf", sha256Hex("other")));
  EXPECT_FALSE(*reuse("../m.gguf"));
  EXPECT_EQ(out.finish(), "");

  cancel.request();
  StdoutCapture cancelled;
  auto reused = reuse("m.gguf");
  cancelled.finish();
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message, "download cancelled");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A copy of several chunks (the last one short) is hashed in the order of
// its bytes: a blob with the same chunks in another order, or one wrong byte
// in its last chunk, is not taken.
TEST_F(ReuseTest, ACopyOfManyChunksIsHashedInOrder) {
  cacheRoot = otherFileSystem.path();  // a copy, not a clone
  std::string bytes;
  for (char c : std::string("abc")) bytes += std::string(4 << 20, c);
  bytes += "the end";
  const std::string digest = sha256Hex(bytes);
  const auto size = static_cast<std::int64_t>(bytes.size());
  std::string swapped = bytes, lastWrong = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + (4 << 20), swapped.begin() + (4 << 20));
  lastWrong.back() = 'D';
  struct Case {
    std::string name, blob;
    bool reused;
  };
  for (const Case& c : std::vector<Case>{{"matches", bytes, true},
                                         {"chunks in another order", swapped, false},
                                         {"a wrong byte at the end", lastWrong, false}}) {
    SCOPED_TRACE(c.name);
    writeFile(cacheRoot + "/models--owner--name/blobs/" + digest, c.blob);
    std::filesystem::remove(dir / "m.gguf");
    StdoutCapture out;
    auto reused =
        download::reuseFromHubCache(context(), cacheRoot, "owner/name", "m.gguf", dir.path(), digest, size, progress);
    out.finish();
    ASSERT_TRUE(reused.ok()) << reused.error().message;
    EXPECT_EQ(*reused, c.reused);
    EXPECT_EQ(exists(dir / "m.gguf") && readFile(dir / "m.gguf") == bytes, c.reused);
    EXPECT_FALSE(exists(dir / "m.gguf.tavix-reuse"));
  }
}

// A cancel in the middle of a copy ends it at once, and nothing of the copy
// stays behind.
TEST_F(ReuseTest, ACancelMidCopyLeavesNothing) {
  cacheRoot = otherFileSystem.path();  // a copy, not a clone
  const std::string big(96 << 20, 'b');
  const std::string bigDigest = sha256Hex(big);
  writeFile(cacheRoot + "/models--owner--name/blobs/" + bigDigest, big);
  const std::string temp = dir / "m.gguf.tavix-reuse";
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !(exists(temp) && std::filesystem::file_size(temp) > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.request();
  });
  StdoutCapture out;
  auto reused = download::reuseFromHubCache(context(), cacheRoot, "owner/name", "m.gguf", dir.path(), bigDigest,
                                            static_cast<std::int64_t>(big.size()), progress);
  out.finish();
  canceller.join();
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message, "download cancelled");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A write that fails in the middle of a copy (at the file-size limit here, as
// on a full disk) ends it with the write's error while the reader is chunks
// ahead of the writer: the copy does not wait for ever on the stage that
// stopped, and nothing of it stays behind.
TEST_F(ReuseTest, AWriteFailingMidCopyEndsItWithItsError) {
  cacheRoot = otherFileSystem.path();  // a copy, not a clone
  const std::string big = patternBody(12 << 22);
  const std::string bigDigest = sha256Hex(big);
  writeFile(cacheRoot + "/models--owner--name/blobs/" + bigDigest, big);
  TempDir reportDir;
  const std::string report = reportDir / "report";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    // Opened before the limit is set and written within it.
    std::FILE* out = std::fopen(report.c_str(), "w");
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {(2 << 22) + (1 << 20), (2 << 22) + (1 << 20)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto reused = download::reuseFromHubCache(context(), cacheRoot, "owner/name", "m.gguf", dir.path(), bigDigest,
                                              static_cast<std::int64_t>(big.size()), progress);
    std::fprintf(out, "%s", reused.ok() ? "ok" : reused.error().message.c_str());
    std::fclose(out);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(readFile(report), "write " + (dir / "m.gguf") + ": File too large");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(readFile(cacheRoot + "/models--owner--name/blobs/" + bigDigest), big);
}

}  // namespace
}  // namespace tavix::testing
