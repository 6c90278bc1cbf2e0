#include "finalize/finalize.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>

#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "finalize/command.h"
#include "finalize/files.h"
#include "finalize/shard_check.h"
#include "finalize/verified_mark.h"

namespace tavix::finalize {

bool isGGUFName(std::string_view base) { return base.size() >= 5 && endsWith(base, ".gguf"); }

bool isFirstShardName(std::string_view base) {
  return base.find("-00001-of-") != std::string_view::npos && endsWith(base, ".gguf");
}

namespace {

// The first of the quant's own files (in name order) whose base name passes
// the test and that is a regular file in the download folder; empty when
// there is none. Only the quant's own paths count: another quant's leftover
// in the same folder must never become this model.
std::string ownFile(const Quant& quant, const std::string& downloadDir, const NameTest& test) {
  std::vector<std::string> files = quant.Files;
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (!test(baseName(file))) continue;
    std::string path = joinPath(downloadDir, file);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

// The quant's files in the download folder, in shard order.
std::vector<std::string> shardPaths(const Quant& quant, const std::string& downloadDir) {
  std::vector<std::string> paths;
  for (const auto& file : quant.Files) paths.push_back(joinPath(downloadDir, file));
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return baseName(a) < baseName(b); });
  return paths;
}

// The tool would read such a path as one of its options.
bool isOptionLike(std::string_view path) { return path.size() >= 2 && startsWith(path, "--"); }

Status mergeShards(bool& mergeFailed, const Quant& quant, const std::string& llamaSplitPath,
                   const std::string& downloadDir, const std::string& finalName, const std::string& finalPath,
                   const FileHashes& fileHashes) {
  fmt::print("Merging split files into {}...\n", finalName);
  std::string shard = ownFile(quant, downloadDir, isFirstShardName);
  if (shard.empty()) return errorf("first shard not found in {}", downloadDir);

  // The tool writes here; only a complete merge is renamed to the final name.
  std::string partial = siblingTempPath(finalPath, ".merging");
  // The temporary path can only look like an option when the final path
  // does, so the message names the two paths the user knows.
  if (isOptionLike(shard) || isOptionLike(finalPath) || isOptionLike(partial)) {
    return errorf("refusing to invoke merge tool with option-like path: {} {}", shard, finalPath);
  }
  // The tool trusts the first shard for the rest of the set: a set that is
  // not one model is never merged.
  auto set = checkShardSet(shardPaths(quant, downloadDir));
  if (!set) return set.error();
  // Left by an interrupted run; the tool refuses to write over it.
  if (unlink(partial.c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", partial, errno);
  }

  int status = runCommandInherit(llamaSplitPath, {"--merge", shard, partial});
  auto discard = [&](Error error) -> Status {
    unlink(partial.c_str());
    mergeFailed = true;
    return error;
  };
  if (status != 0) return discard(errorf("merge failed with status {}", status));
  // A tool that exits 0 may still have written a cut or broken model.
  if (auto merged = checkMergedModel(partial, *set); !merged) return discard(merged.error());
  // The run sequence deletes the shards next, so the merged file must be on disk.
  if (auto synced = syncFile(partial); !synced) return discard(synced.error());
  // The rename keeps the inode and the time the mark names.
  writeMergeMark(partial, mergeDigests(quant, fileHashes));
  if (auto placed = renameIntoPlace(partial, finalPath); !placed) return discard(placed.error());
  fmt::print("Merge successful. Saved as {}\n", finalPath);
  return {};
}

}  // namespace

Status checkMergeTool(const std::string& llamaSplitPath, const std::string& downloadDir, const std::string& outputDir,
                      const std::string& finalName) {
  if (!resolveCommand(llamaSplitPath, std::nullopt)) {
    return errorf("merge tool {} is not an executable file", quote(llamaSplitPath));
  }
  // The first shard lies below the download folder, so that folder stands in for it.
  const std::string finalPath = joinPath(outputDir, finalName);
  if (isOptionLike(downloadDir) || isOptionLike(finalPath)) {
    return errorf("refusing to invoke merge tool with option-like path: {} {}", downloadDir, finalPath);
  }
  return {};
}

Status finalizeModel(const Quant& quant, const std::string& downloadDir, const std::string& outputDir,
                     const std::string& finalName, const std::string& llamaSplitPath, const FileHashes& fileHashes,
                     bool* mergeFailed) {
  bool failed = false;
  if (mergeFailed) *mergeFailed = false;
  if (auto made = makeDirs(outputDir); !made) return made;
  std::string finalPath = joinPath(outputDir, finalName);

  if (quant.Files.size() < 2) {
    std::string found = ownFile(quant, downloadDir, isGGUFName);
    if (found.empty()) return errorf("gguf file not found in {}", downloadDir);
    if (auto placed = renameIntoPlace(found, finalPath); !placed) return placed;
    writeVerifiedMark(finalPath, digestOf(fileHashes, quant.Files.front()));
    fmt::print("Saved as {}\n", finalPath);
    return {};
  }

  if (llamaSplitPath.empty()) {
    fmt::print("No merge tool configured; keeping {} shard file(s) as downloaded.\n", quant.Files.size());
    // The shards are what the hub holds: a set that is not one model is
    // kept all the same, and the user is told.
    if (auto set = checkShardSet(shardPaths(quant, downloadDir)); !set) {
      fmt::print("Warning: {}\n", set.error().message);
    }
    return keepSplitFiles(quant, downloadDir, outputDir, fileHashes);
  }
  Status merged = mergeShards(failed, quant, llamaSplitPath, downloadDir, finalName, finalPath, fileHashes);
  if (mergeFailed) *mergeFailed = failed;
  return merged;
}

Status keepSplitFiles(const Quant& quant, const std::string& downloadDir, const std::string& outputDir,
                      const FileHashes& fileHashes) {
  for (const auto& file : quant.Files) {
    std::string name = baseName(file);
    std::string found = joinPath(downloadDir, file);
    struct stat st;
    if (::lstat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return errorf("file {} not found in {}", name, downloadDir);
    }
    std::string target = joinPath(outputDir, name);
    if (auto moved = moveFile(found, target); !moved) return moved;
    // After the move: a copy to another file system is a new inode.
    writeVerifiedMark(target, digestOf(fileHashes, file));
    fmt::print("Saved as {}\n", target);
  }
  return {};
}

}  // namespace tavix::finalize
