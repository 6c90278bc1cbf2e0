#include "finalize/finalize.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/paths.h"
#include "finalize/verified_mark.h"
#include "support/fake_hub.h"

#include "finalize/test_helpers.h"

namespace tavix::finalize {
namespace {

using Names = std::vector<std::string>;
using testing::listDir;
using testing::readFile;
using testing::StdoutCapture;
using testing::TempDir;
using testing::writeFile;

Quant quantOf(std::vector<std::string> files) {
  Quant quant;
  quant.Files = std::move(files);
  return quant;
}

// Finalizes and returns what was printed.
std::string finalizeCapturing(Status& status, const Quant& quant, const std::string& downloadDir,
                              const std::string& outputDir, const std::string& finalName,
                              const std::string& llamaSplitPath = "", const FileHashes& fileHashes = {}) {
  // Lives until the function returns, so the text is read while the capture is still open and the
  // caller's checks print normally.
  StdoutCapture capture;
  status = finalizeModel(quant, downloadDir, outputDir, finalName, llamaSplitPath, fileHashes);
  return capture.text();
}

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    llamaSplitPath = testing::toolPath("merge-double");
    // The tool inherits this variable and writes its arguments to the file named there; if that
    // file is missing, the tool did not run.
    setenv("MERGE_DOUBLE_ARGS", args.c_str(), 1);
    // The contents spell the order of the shards, so "onetwothree" is correct only if they were
    // joined by number.
    writeFile(download + "/sub/Model-Q4-00001-of-00003.gguf", "one");
    writeFile(download + "/sub/Model-Q4-00002-of-00003.gguf", "two");
    writeFile(download + "/sub/Model-Q4-00003-of-00003.gguf", "three");
    quant.Files = {"sub/Model-Q4-00001-of-00003.gguf", "sub/Model-Q4-00002-of-00003.gguf",
                   "sub/Model-Q4-00003-of-00003.gguf"};
  }
  // The environment belongs to the whole process, so a mode set by one test would otherwise carry
  // over into the next.
  void TearDown() override {
    unsetenv("MERGE_DOUBLE_ARGS");
    unsetenv("MERGE_DOUBLE_MODE");
    unsetenv("MERGE_DOUBLE_EXIT");
  }
  std::string run(Status& status) {
    return finalizeCapturing(status, quant, download, output, "model-q4.gguf", llamaSplitPath);
  }

  TempDir tmp;
  std::string llamaSplitPath;
  std::string download = tmp / "dl";
  std::string output = tmp / "Out/Models";
  std::string args = tmp / "args";
  std::string firstShard = download + "/sub/Model-Q4-00001-of-00003.gguf";
  Quant quant;
};

TEST_F(Merge, MergesThroughTemporaryFileIntoFinalPath) {
  Status status;
  std::string printed = run(status);
  ASSERT_TRUE(status.ok()) << status.error().message;
  // Only the first shard is passed. The output is a hidden name in the target folder, so the
  // finished file can be renamed into place without crossing file systems.
  EXPECT_EQ(readFile(args), "--merge\n" + firstShard + "\n" + output + "/.model-q4.gguf.merging\n");
  EXPECT_EQ(readFile(output + "/model-q4.gguf"), "onetwothree");
  EXPECT_EQ(listDir(output), Names{"model-q4.gguf"});
  EXPECT_EQ(printed,
            "Merging split files into model-q4.gguf...\n"
            "Merge successful. Saved as " +
                output + "/model-q4.gguf\n");
  // The shards stay for the caller to remove with the folder.
  EXPECT_EQ(listDir(download + "/sub").size(), 3u);
}

TEST_F(Merge, ReplacesExistingModelAndStaleTemporaryFile) {
  // The tool refuses an existing output, so the stale file must go first.
  writeFile(output + "/model-q4.gguf", "old model");
  writeFile(output + "/.model-q4.gguf.merging", "left by an interrupted run");
  Status status;
  run(status);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(readFile(output + "/model-q4.gguf"), "onetwothree");
  EXPECT_EQ(listDir(output), Names{"model-q4.gguf"});
}

TEST_F(Merge, FailedToolLeavesNothingUnderAnyName) {
  struct Case {
    const char* what;
    const char* mode;
    const char* exitCode;
    bool missingTool;
    std::string error;
  };
  // The first two cases leave half a file behind, which has to be removed. The third gets the
  // status 1 of a program that cannot be started. In the last the tool reports success, and the
  // missing result shows only when the temporary file is opened.
  const Case cases[] = {
      {"exits 2 after writing half", "half", "2", false, "merge failed with status 2"},
      {"killed by a signal after writing half", "signal", "1", false, "merge failed with status -1"},
      {"cannot be started", "ok", "1", true, "merge failed with status 1"},
      // Success claimed without a merged file must not pass as success.
      {"exits 0 without output", "nothing", "0", false,
       "open " + output + "/.model-q4.gguf.merging: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("MERGE_DOUBLE_MODE", c.mode, 1);
    setenv("MERGE_DOUBLE_EXIT", c.exitCode, 1);
    llamaSplitPath = c.missingTool ? tmp / "no-such-tool" : testing::toolPath("merge-double");
    Status status;
    std::string printed = run(status);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(printed, "Merging split files into model-q4.gguf...\n");
    EXPECT_EQ(listDir(output), Names{});
  }
}

TEST_F(Merge, RefusesOptionLikeOutputDirectoryWithoutRunningTheTool) {
  // "--x" is a relative path, so the working directory is moved into the temporary folder to keep
  // anything created there.
  testing::ScopedChdir inside(tmp.path());
  Status status;
  finalizeCapturing(status, quant, download, "--x", "model-q4.gguf", llamaSplitPath);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "refusing to invoke merge tool with option-like path: " + firstShard + " --x/model-q4.gguf");
  // No argument file means that the refusal came before the tool was started.
  EXPECT_FALSE(testing::exists(args));
  EXPECT_EQ(listDir(tmp / "--x"), Names{});
}

TEST_F(Merge, MissingFirstShardIsReportedAfterTheMergingLine) {
  std::filesystem::remove(firstShard);
  Status status;
  std::string printed = run(status);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "first shard not found in " + download);
  // The line announces the attempt, so it is printed before the shard is looked for and appears
  // even when the search fails.
  EXPECT_EQ(printed, "Merging split files into model-q4.gguf...\n");
  EXPECT_FALSE(testing::exists(args));
}

TEST(FinalizeOneFile, RenamesIntoPlaceUnderLowerCaseName) {
  TempDir tmp;
  writeFile(tmp / "dl/sub/Model-Q8_0.gguf", "model");
  Quant quant = quantOf({"sub/Model-Q8_0.gguf"});
  Status status;
  std::string printed = finalizeCapturing(status, quant, tmp / "dl", tmp / "Out/New", "model-q8_0.gguf");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(printed, "Saved as " + (tmp / "Out/New/model-q8_0.gguf") + "\n");
  EXPECT_EQ(readFile(tmp / "Out/New/model-q8_0.gguf"), "model");
  // The file was moved, not copied: nothing is left in the download folder.
  EXPECT_EQ(listDir(tmp / "dl/sub"), Names{});
}

TEST(FinalizeOneFile, CurrentDirectoryGivesBareName) {
  TempDir tmp;
  writeFile(tmp / "dl/Model-Q8_0.gguf", "model");
  testing::ScopedChdir inside(tmp.path());
  Status status;
  std::string printed = finalizeCapturing(status, quantOf({"Model-Q8_0.gguf"}), "dl", ".", "model-q8_0.gguf");
  ASSERT_TRUE(status.ok()) << status.error().message;
  // With "." as the output folder the printed path is the bare name, without a leading "./".
  EXPECT_EQ(printed, "Saved as model-q8_0.gguf\n");
  EXPECT_EQ(readFile(tmp / "model-q8_0.gguf"), "model");
}

TEST(FinalizeOneFile, Failures) {
  TempDir tmp;
  testing::ShmDir shm;
  // A plain file where a folder is needed: creating "file/out" fails with "Not a directory",
  // whatever the user's rights.
  writeFile(tmp / "file", "");
  struct Case {
    const char* what;
    std::string downloadFile;  // relative to the download folder
    std::string outputDir;
    std::string error;
  };
  // The first name fails because the suffix is compared byte by byte. The last case shows that a
  // single file is only renamed, never copied: the cross-device error is returned as it is,
  // whereas kept shards are copied in that situation.
  const Case cases[] = {
      {"no lower-case .gguf", "Model.GGUF", tmp / "out", "gguf file not found in " + (tmp / "dl")},
      {"output directory cannot be made", "m.gguf", tmp / "file/out", "mkdir " + (tmp / "file") + ": Not a directory"},
      {"another file system", "m.gguf", shm.path(),
       "rename " + (tmp / "dl/m.gguf") + " " + (shm / "m.gguf") + ": Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp / "dl");
    writeFile(tmp / "dl/" + c.downloadFile, "model");
    Status status;
    std::string printed = finalizeCapturing(status, quantOf({c.downloadFile}), tmp / "dl", c.outputDir, "m.gguf");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(printed, "");
    // After each failure the download must still be whole, so that finalizing can be tried again
    // without fetching it anew.
    EXPECT_EQ(readFile(tmp / "dl/" + c.downloadFile), "model");
  }
  EXPECT_EQ(listDir(shm.path()), Names{});
}

// Two quants with one output name once shared a download folder; only the
// quant's own files may become the model, never another one's leftover.
TEST(FinalizeOneFile, TakesOnlyTheQuantsOwnFile) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // files in the download folder
    std::string own;                   // the quant's file
    std::string saved;                 // content of the final file; empty: none
  };
  // In byte order "Model-Q4_K_M.gguf" comes before "old/", so a search for the first .gguf file
  // would pick the leftover in the first case. In the third it would find one where the quant's
  // own file is missing and an error is due.
  const Case cases[] = {
      {"a leftover sorts first",
       {"Model-Q4_K_M.gguf", "old/Model-Q4_K_M.gguf"},
       "old/Model-Q4_K_M.gguf",
       "bytes of old/Model-Q4_K_M.gguf"},
      {"a leftover deeper",
       {"Model-Q4_K_M.gguf", "old/Model-Q4_K_M.gguf"},
       "Model-Q4_K_M.gguf",
       "bytes of Model-Q4_K_M.gguf"},
      {"only a leftover", {"old/Model-Q4_K_M.gguf"}, "Model-Q4_K_M.gguf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // Each file holds its own path, so the content of the final file tells which one was taken.
    for (const auto& file : c.present) writeFile(tmp / "dl/" + file, "bytes of " + file);
    Status status;
    finalizeCapturing(status, quantOf({c.own}), tmp / "dl", tmp / "out", "model-q4_k_m.gguf");
    if (c.saved.empty()) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, "gguf file not found in " + (tmp / "dl"));
      EXPECT_EQ(listDir(tmp / "out"), Names{});
    } else {
      ASSERT_TRUE(status.ok()) << status.error().message;
      EXPECT_EQ(readFile(tmp / "out/model-q4_k_m.gguf"), c.saved);
    }
    // The other quant's file stays where it was.
    for (const auto& file : c.present) {
      if (file != c.own) {
        EXPECT_EQ(readFile(tmp / "dl/" + file), "bytes of " + file);
      }
    }
  }
}

// Three shards in a subfolder and no merge tool. Each shard's content names its path, so shards
// mixed up on the way would be noticed.
class KeepShards : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& file : quant.Files) writeFile(download + "/" + file, "bytes of " + file);
  }

  TempDir tmp;
  std::string download = tmp / "dl";
  Quant quant =
      quantOf({"sub/Big-Q4-00001-of-00003.gguf", "sub/Big-Q4-00002-of-00003.gguf", "sub/Big-Q4-00003-of-00003.gguf"});
};

// Each shard lands under its own name and carries the mark of its digest,
// also when it was copied to another file system (a new inode).
TEST_F(KeepShards, MovesShardsUnderTheirOwnNames) {
  testing::ShmDir shm;
  FileHashes hashes;
  // The hashes are keyed by the path within the quant, with "sub/", while the files end up under
  // their base names.
  for (const auto& file : quant.Files) hashes[file] = testing::sha256Hex("bytes of " + file);
  for (std::string output : {tmp / "out", shm.path()}) {
    SCOPED_TRACE(output);
    // The round before moved the shards away, so they are written again for the second
    // destination.
    SetUp();
    // A file of the same name is replaced, on either path.
    writeFile(output + "/Big-Q4-00002-of-00003.gguf", "old");
    Status status;
    std::string printed = finalizeCapturing(status, quant, download, output, "big-q4.gguf", "", hashes);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(printed,
              "No merge tool configured; keeping 3 shard file(s) as downloaded.\n"
              "Saved as " +
                  output +
                  "/Big-Q4-00001-of-00003.gguf\n"
                  "Saved as " +
                  output +
                  "/Big-Q4-00002-of-00003.gguf\n"
                  "Saved as " +
                  output + "/Big-Q4-00003-of-00003.gguf\n");
    // The exact listing also shows that the copy to the other file system left no partial file,
    // and that nothing was saved as big-q4.gguf.
    EXPECT_EQ(listDir(output),
              (Names{"Big-Q4-00001-of-00003.gguf", "Big-Q4-00002-of-00003.gguf", "Big-Q4-00003-of-00003.gguf"}));
    for (const auto& file : quant.Files) {
      EXPECT_EQ(readFile(output + "/" + baseName(file)), "bytes of " + file);
      EXPECT_TRUE(hasVerifiedMark(output + "/" + baseName(file), hashes[file])) << file;
    }
    // The sources are gone on both paths, whether the shard was renamed or copied.
    EXPECT_EQ(listDir(download + "/sub"), Names{});
  }
}

// Shards are moved one by one in order, and a failure does not undo earlier moves: the first is
// already in the output folder, while the third was not reached and stays in the download folder.
TEST_F(KeepShards, MissingShardStopsTheLoop) {
  std::filesystem::remove(download + "/sub/Big-Q4-00002-of-00003.gguf");
  Status status;
  finalizeCapturing(status, quant, download, tmp / "out", "big-q4.gguf");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "file Big-Q4-00002-of-00003.gguf not found in " + download);
  EXPECT_EQ(listDir(tmp / "out"), Names{"Big-Q4-00001-of-00003.gguf"});
  EXPECT_EQ(listDir(download + "/sub"), Names{"Big-Q4-00003-of-00003.gguf"});
}

}  // namespace
}  // namespace tavix::finalize
