#include "finalize/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "common/paths.h"

namespace tavix::finalize {

namespace {

// Searches the entries below dir; true once found is set.
bool searchDir(const std::string& dir, const NameTest& test, std::string& found) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return false;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), entry->d_type);
  }
  closedir(stream);
  // std::string compares as unsigned bytes, which is the order the walk promises.
  std::sort(entries.begin(), entries.end());

  for (const auto& [name, type] : entries) {
    std::string path = joinPath(dir, name);
    bool directory = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      directory = S_ISDIR(st.st_mode);
    }
    if (directory) {
      if (searchDir(path, test, found)) return true;
      continue;
    }
    if (test(name)) {
      found = path;
      return true;
    }
  }
  return false;
}

// Copies src into a fresh temporary file beside dst and renames it onto dst.
// Leaves no temporary file behind, and dst untouched on a failure before the
// rename.
Status copyIntoPlace(int in, const std::string& src, const std::string& dst) {
  std::string temp = siblingTempPath(dst, ".partial");
  // A leftover of an interrupted move is stale; O_EXCL then also keeps the
  // copy from writing through a link planted under the temporary name.
  unlink(temp.c_str());
  UniqueFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return sysError("open", temp, errno);

  auto discard = [&](Error error) -> Status {
    out.close();
    unlink(temp.c_str());
    return error;
  };
  auto write = [&](std::string_view chunk) -> Status {
    if (auto written = writeAll(out.get(), chunk.data(), chunk.size()); written.error != 0) {
      return sysError("write", temp, written.error);
    }
    return {};
  };
  if (auto copied = forEachChunk(in, src, write); !copied) return discard(copied.error());
  // The source is deleted right after, so the copy must be on disk first.
  if (fsync(out.get()) != 0) return discard(sysError("sync", temp, errno));
  if (int err = out.close(); err != 0) return discard(sysError("close", temp, err));
  if (auto placed = renameIntoPlace(temp, dst); !placed) return discard(placed.error());
  return {};
}

}  // namespace

std::string findFileRecursive(const std::string& root, const NameTest& test) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode)) return test(baseName(root)) ? root : "";
  std::string found;
  searchDir(root, test, found);
  return found;
}

std::string siblingTempPath(const std::string& path, std::string_view suffix) {
  return joinPath(dirName(path), "." + baseName(path) + std::string(suffix));
}

Status syncFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  if (fsync(fd.get()) != 0) return sysError("sync", path, errno);
  return {};
}

Status renameIntoPlace(const std::string& src, const std::string& dst) {
  // A file kept from a run that was killed before its flush may still be in
  // the page cache only; flushing a clean file costs next to nothing.
  if (auto synced = syncFile(src); !synced) return synced;
  if (rename(src.c_str(), dst.c_str()) != 0) return sysError("rename", src, dst, errno);
  return syncDirectory(dirName(dst));
}

Status moveFile(const std::string& src, const std::string& dst) {
  if (auto synced = syncFile(src); !synced) return synced;
  if (rename(src.c_str(), dst.c_str()) == 0) return syncDirectory(dirName(dst));
  if (errno != EXDEV) return sysError("rename", src, dst, errno);

  UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysError("open", src, errno);
  if (auto placed = copyIntoPlace(in.get(), src, dst); !placed) return placed;
  if (unlink(src.c_str()) != 0) return sysError("remove", src, errno);
  return {};
}

}  // namespace tavix::finalize
