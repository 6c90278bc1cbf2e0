// End-to-end runs that meet the quant's download folder in a state an earlier
// run or another program left: a symbolic link in its place or inside it, or
// a folder holding nothing but a lock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "download/progress_record.h"
#include "support/fake_hub.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using testing::contains;
using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::readFile;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

const std::string kRepo = "owner/model";
const std::string kBytes = "the model's own bytes";

// Every entry below root with its bytes (or its link target), so a folder
// can be compared byte for byte before and after a run.
std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink())
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      out[name] = readFile(entry.path().string());
    else
      out[name] = "(folder)";
  }
  return out;
}

// A run with a fresh home, no merge tool, in `work`.
RunResult runIn(const FakeHub& hub, const TempDir& work, std::vector<std::string> args) {
  TempDir home;
  RunOptions o;
  o.args = std::move(args);
  o.env = {{"HOME", home.path()}, {"HF_TOKEN", "t"}, {"HF_ENDPOINT", hub.baseURL()}};
  o.stdinText = "\n";
  o.cwd = work.path();
  return runProgram(tavixBinary(), o);
}

// A symbolic link where tavix's own folder is, or inside it, is refused: the
// folder it leads to, outside the output directory, stays as it was.
TEST(QuantFolderRun, ALinkInTheDownloadFolderIsNeverFollowed) {
  struct Case {
    const char* what;
    std::string path;  // the repository path
    std::function<void(const TempDir& work, const TempDir& elsewhere)> setUp;
    std::vector<std::string> extraArgs;
    int exitCode;
    std::string printed;
    std::string finalPath;  // below work, when the run places the model
  };
  const Case cases[] = {
      {"the quant folder is a link to another folder",
       "m-Q4_0.gguf",
       [](const TempDir& w, const TempDir& e) {
         writeFile(e / "m-Q4_0.gguf", kBytes);  // the very file the quant wants
         writeFile(e / "notes.txt", "the user's notes");
         std::filesystem::create_directory_symlink(e.path(), w / ".incomplete_m-q4_0");
       },
       {},
       1,
       "Failed to create .incomplete_m-q4_0: refusing to follow symbolic link .incomplete_m-q4_0\n",
       ""},
      {"a folder inside it is a link",
       "sub/m-Q4_0.gguf",
       [](const TempDir& w, const TempDir& e) {
         writeFile(e / "m-Q4_0.gguf", std::string(kBytes.size(), 'x'));  // same size, other bytes
         std::filesystem::create_directories(w / ".incomplete_m-q4_0");
         std::filesystem::create_directory_symlink(e.path(), w / ".incomplete_m-q4_0/sub");
       },
       {},
       1,
       "\nrefusing to follow symbolic link .incomplete_m-q4_0/sub\n",
       ""},
      {"a file's place holds a link",
       "m-Q4_0.gguf",
       [](const TempDir& w, const TempDir& e) {
         writeFile(e / "m-Q4_0.gguf", std::string(kBytes.size(), 'x'));
         std::filesystem::create_directories(w / ".incomplete_m-q4_0");
         std::filesystem::create_symlink(e / "m-Q4_0.gguf", w / ".incomplete_m-q4_0/m-Q4_0.gguf");
       },
       {},
       1,
       "\nDownload failed: download failed after 3 retries: refusing to write through symlink: "
       ".incomplete_m-q4_0/m-Q4_0.gguf\n",
       ""},
      {"an output directory reached through a link is the user's choice",
       "m-Q4_0.gguf",
       [](const TempDir& w, const TempDir& e) { std::filesystem::create_directory_symlink(e.path(), w / "models"); },
       {"-o", "models"},
       0,
       "Saved as models/m-q4_0.gguf\n",
       "models/m-q4_0.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub hub;
    hub.addFile(kRepo, c.path, kBytes);
    TempDir work, elsewhere;
    c.setUp(work, elsewhere);
    const auto before = snapshot(elsewhere.path());
    std::vector<std::string> args = {kRepo, "1"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    RunResult r = runIn(hub, work, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
    if (c.finalPath.empty()) {
      EXPECT_EQ(snapshot(elsewhere.path()), before);
      EXPECT_FALSE(exists(work / "m-q4_0.gguf"));
    } else {
      EXPECT_EQ(readFile(work / c.finalPath), kBytes);
    }
  }
}

// A folder that holds nothing of a download is removed when the run finds the
// model finished, or stops before downloading into it; one holding anything
// else, or locked by another run, stays.
TEST(QuantFolderRun, AFolderHoldingOnlyALockDoesNotOutliveTheRun) {
  const std::string folder = ".incomplete_m-q4_0";
  struct Case {
    const char* what;
    std::int64_t listedSize;  // the size the listing gives; -1: the real one
    std::function<void(const TempDir& work)> setUp;
    bool holdLock;  // another run holds the folder's lock
    int exitCode;
    std::string printed;
    bool folderStays;
  };
  auto finished = [&](const TempDir& w) { writeFile(w / "m-q4_0.gguf", kBytes); };
  auto lockOnly = [&](const TempDir& w) {
    finished(w);
    writeFile(w / (folder + "/.tavix-lock"), "");
  };
  const Case cases[] = {
      {"killed right after the final rename", -1, lockOnly, false, 0,
       "Skipping existing verified file: m-q4_0.gguf\n\nDone!\n", false},
      {"the same with progress records of no bytes", -1,
       [&](const TempDir& w) {
         lockOnly(w);
         writeFile(w / (folder + "/other.gguf.tavix-progress"), "");
         download::ProgressRecord record;
         record.size = 100;
         record.identity = "sha256:" + std::string(64, 'a');
         ASSERT_TRUE(download::writeRecord(w / (folder + "/m-Q4_0.gguf.tavix-progress"), record).ok());
       },
       false, 0, "Skipping existing verified file: m-q4_0.gguf\n", false},
      {"refused for lack of space", std::int64_t{1} << 60, [](const TempDir&) {}, false, 1,
       "not enough free space in .incomplete_m-q4_0: need ", false},
      {"a partial file stays for the next run", -1,
       [&](const TempDir& w) {
         lockOnly(w);
         writeFile(w / (folder + "/m-Q4_0.gguf"), "the");
       },
       false, 0, "Skipping existing verified file: m-q4_0.gguf\n", true},
      {"another run holds the lock", -1, lockOnly, true, 0, "Skipping existing verified file: m-q4_0.gguf\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub hub({.blobsListing = true});
    hub.addFile(kRepo, FakeFile{.path = "m-Q4_0.gguf", .content = kBytes, .size = c.listedSize});
    TempDir work;
    c.setUp(work);
    int held = -1;
    if (c.holdLock) {
      held = ::open((work / (folder + "/.tavix-lock")).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    RunResult r = runIn(hub, work, {kRepo, "1"});
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
    EXPECT_EQ(exists(work / folder), c.folderStays) << r.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(readFile(work / "m-q4_0.gguf"), kBytes);
    }
  }
}

}  // namespace
}  // namespace tavix
