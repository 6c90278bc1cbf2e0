// End-to-end runs over bytes already on this machine: a model verified by an
// earlier run, and blobs in the hub's shared local cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "finalize/verified_mark.h"
#include "support/fake_hub.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::sha256Hex;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

const char* kRepo = "owner/model";

// Every entry below root: a link's target, a file's bytes and time; so two
// snapshots differ when anything was written, renamed, deleted or added.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    struct stat st;
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) {
      tree[name] = "link " + std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      tree[name] = fmt::format("file {}.{} {}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, readFile(entry.path()));
    } else {
      tree[name] = fmt::format("mode {:o}", st.st_mode);
    }
  }
  return tree;
}

class ReuseRunTest : public testing::HubRunTest {
 protected:
  // Each run reads the scratch cache, never this machine's.
  RunResult run(std::map<std::string, std::string> extraEnv = {}) {
    testing::RunOptions o = options({kRepo, "1"});
    o.env["HF_HUB_CACHE"] = cache.path();
    for (auto& [name, value] : extraEnv) o.env[name] = value;
    return runProgram(tavixBinary(), o);
  }

  // Stores bytes in the cache as the hub's tools do: the blob under its
  // digest, and a snapshot entry linking to it.
  void putBlob(const std::string& folder, const std::string& path, const std::string& bytes) {
    const std::string digest = sha256Hex(bytes);
    writeFile(cache / (folder + "/blobs/" + digest), bytes);
    writeFile(cache / (folder + "/refs/main"), "0123abcd");
    const std::string link = cache / (folder + "/snapshots/0123abcd/" + path);
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink("../../blobs/" + digest, link);
  }

  int downloads(const std::string& path) {
    int n = 0;
    for (const auto& request : hub.requestsTo(FakeHub::resolvePath(kRepo, path))) n += request.method == "GET";
    return n;
  }

  TempDir cache;
};

TEST_F(ReuseRunTest, TakesVerifiedBlobsFromTheSharedCacheAndNothingElse) {
  const std::string content(300000, 'r');
  struct Case {
    std::string name;
    std::string folder;  // where the blob lies (the repository is owner/case); empty: nowhere
    std::string blobBytes;
    std::map<std::string, std::string> env;
    bool digestKnown = true;
    bool reused = false;
  };
  const std::string wrongBytes(content.size(), 'w');
  const std::vector<Case> cases = {
      {"this repository's folder", "models--owner--case", content, {}, true, true},
      {"another repository's folder", "models--someone--other-GGUF", content, {}, true, true},
      {"right name, wrong bytes", "models--owner--case", wrongBytes, {}, true, false},
      {"reuse turned off", "models--owner--case", content, {{"TAVIX_REUSE", "0"}}, true, false},
      {"no digest known", "models--owner--case", content, {}, false, false},
      {"no blob", "", "", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository of its own for each case, under the same name.
    FakeHub caseHub;
    std::filesystem::remove_all(work.path());
    std::filesystem::create_directories(work.path());
    std::filesystem::remove_all(cache.path());
    std::filesystem::create_directories(cache.path());
    FakeFile file{.path = "m-Q4_0.gguf", .content = content};
    file.metadata = c.digestKnown;
    caseHub.addFile("owner/case", file);
    if (!c.folder.empty()) {
      // Named by the digest the hub lists, whatever bytes it holds.
      putBlob(c.folder, "m-Q4_0.gguf", content);
      writeFile(cache / (c.folder + "/blobs/" + sha256Hex(content)), c.blobBytes);
    }
    putBlob("models--unrelated--repo", "x.gguf", "other bytes");
    const auto before = treeOf(cache.path());

    testing::RunOptions o = options({"owner/case", "1"});
    o.env["HF_ENDPOINT"] = caseHub.baseURL();
    o.env["HF_HUB_CACHE"] = cache.path();
    for (auto& [name, value] : c.env) o.env[name] = value;
    RunResult r = runProgram(tavixBinary(), o);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(work / "m-q4_0.gguf"), content);
    EXPECT_EQ(treeOf(cache.path()), before);
    const bool announced = r.out.find("Reusing m-Q4_0.gguf from the local hub cache...\n") != std::string::npos;
    EXPECT_EQ(announced, c.reused || c.blobBytes == wrongBytes) << r.out;
    int gets = 0;
    for (const auto& request : caseHub.requestsTo(FakeHub::resolvePath("owner/case", "m-Q4_0.gguf")))
      gets += request.method == "GET";
    EXPECT_EQ(gets, c.reused ? 0 : 1);
    // A reused file counts in the overall figures like a downloaded one.
    EXPECT_NE(r.out.find("\nOverall: 300.00 KB / 292.97 KiB / 300.00 KB / 292.97 KiB (100.0%)\n"), std::string::npos)
        << r.out;
    if (c.blobBytes == wrongBytes) {
      EXPECT_NE(r.out.find("Could not reuse m-Q4_0.gguf from the local hub cache: its bytes do not match the "
                           "digest; downloading it instead.\nDownloading m-Q4_0.gguf...\n"),
                std::string::npos)
          << r.out;
    }
    EXPECT_FALSE(exists(work / ".incomplete_m-q4_0"));
  }
}

TEST_F(ReuseRunTest, ReusedShardsAreMergedLikeDownloadedOnes) {
  hub.addFile(kRepo, "big-Q8_0-00001-of-00002.gguf", std::string(4000, '1'));
  hub.addFile(kRepo, "big-Q8_0-00002-of-00002.gguf", std::string(5000, '2'));
  // Only the second shard is in the cache; the first is downloaded.
  putBlob("models--owner--model", "big-Q8_0-00002-of-00002.gguf", std::string(5000, '2'));
  const auto before = treeOf(cache.path());
  writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
  RunResult r = run({{"MERGE_DOUBLE_MODE", "ok"}});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Downloading big-Q8_0-00001-of-00002.gguf...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Reusing big-Q8_0-00002-of-00002.gguf from the local hub cache...\n"), std::string::npos);
  EXPECT_EQ(downloads("big-Q8_0-00002-of-00002.gguf"), 0);
  EXPECT_EQ(readFile(work / "big-q8_0.gguf"), std::string(4000, '1') + std::string(5000, '2'));
  EXPECT_EQ(treeOf(cache.path()), before);
}

// A model that an earlier run verified is skipped on the strength of its mark
// alone, as long as it is the same file, unchanged since it was marked; any
// change, even one that puts the modification time back, brings back the
// full check.
TEST_F(ReuseRunTest, AVerifiedModelIsNotReadAgainUntilItChanges) {
  const std::string content(200000, 'v');
  hub.addFile(kRepo, "v-Q4_0.gguf", content);
  const std::string model = work / "v-q4_0.gguf";
  ASSERT_EQ(run().exitCode, 0);
  if (::getxattr(model.c_str(), "user.tavix.verified", nullptr, 0) < 0) {
    GTEST_SKIP() << "no extended attributes on this file system";
  }
  std::string damaged = content;
  std::fill_n(damaged.begin() + 8192, 4096, '\0');
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string bytesBefore;  // what the run finds
    int downloads;
  };
  const std::vector<Step> steps = {
      {"marked and unchanged: not read", [] {}, content, 0},
      {"4 KiB zeroed in place, time put back", [&] { testing::zeroKeepingTime(model, 8192, 4096); }, damaged, 1},
      {"touched, bytes intact: hashed and marked again",
       [&] { ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), nullptr, 0), 0); }, content, 0},
      {"the new mark holds", [] {}, content, 0},
      {"rewritten whole, time put back", [&] { testing::writeFileKeepingTime(model, std::string(200000, 'i')); },
       std::string(200000, 'i'), 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Later than the last run's mark by more than its clock's slack.
    testing::letTheFileClockPass(std::chrono::nanoseconds(2 * finalize::markClockSlackNs));
    step.change();
    ASSERT_EQ(readFile(model), step.bytesBefore);
    hub.clearLog();
    RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(model), content);
    EXPECT_EQ(downloads("v-Q4_0.gguf"), step.downloads);
    EXPECT_EQ(testing::contains(r.out, "Skipping existing verified file: v-q4_0.gguf\n"), step.downloads == 0) << r.out;
  }
}

}  // namespace
}  // namespace tavix
