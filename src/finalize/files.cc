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

#include "common/fs.h"
#include "common/paths.h"

namespace tavix::finalize {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

// Writes all of data, retrying short writes.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Large chunks keep the copy near the disk's speed without holding the file.
constexpr std::size_t copyChunk = 1 << 20;

Status copyBytes(int in, const std::string& src, int out, const std::string& dst) {
  auto buffer = std::make_unique<char[]>(copyChunk);
  for (;;) {
    ssize_t n = read(in, buffer.get(), copyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    if (n == 0) return {};
    if (!writeAll(out, buffer.get(), static_cast<std::size_t>(n))) {
      return sysError("write", dst, errno);
    }
  }
}

// Copies src into a fresh temporary file beside dst and renames it onto dst.
// Leaves no temporary file behind and dst untouched on failure.
Status copyIntoPlace(int in, const std::string& src, const std::string& dst) {
  std::string temp = siblingTempPath(dst, ".partial");
  // A leftover of an interrupted move is stale; O_EXCL then also keeps the
  // copy from writing through a link planted under the temporary name.
  unlink(temp.c_str());
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return sysError("open", temp, errno);

  auto discard = [&](Error error) -> Status {
    unlink(temp.c_str());
    return error;
  };
  if (auto copied = copyBytes(in, src, out, temp); !copied) {
    close(out);
    return discard(copied.error());
  }
  // The source is deleted right after, so the copy must be on disk first.
  if (fsync(out) != 0) {
    int err = errno;
    close(out);
    return discard(sysError("sync", temp, err));
  }
  if (close(out) != 0) return discard(sysError("close", temp, errno));
  if (rename(temp.c_str(), dst.c_str()) != 0) {
    return discard(sysError("rename", temp, dst, errno));
  }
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
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    return sysError("sync", path, err);
  }
  close(fd);
  return {};
}

Status moveFile(const std::string& src, const std::string& dst) {
  if (rename(src.c_str(), dst.c_str()) == 0) return {};
  if (errno != EXDEV) return sysError("rename", src, dst, errno);

  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", src, errno);
  if (auto placed = copyIntoPlace(in, src, dst); !placed) {
    close(in);
    return placed;
  }
  int removed = unlink(src.c_str());
  int err = errno;
  close(in);
  if (removed != 0) return sysError("remove", src, err);
  return {};
}

}  // namespace tavix::finalize
