#include "common/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/fd.h"

namespace tavix {

Error sysError(const std::string& op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

Error sysError(const std::string& op, const std::string& from, const std::string& to, int err) {
  return errorf("{} {} {}: {}", op, from, to, std::strerror(err));
}

Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  // Create the parents first, from the top down.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = makeDirs(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or the path ends in "/.": fine if it is a directory now.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, err);
  }
  return {};
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return errorf("remove {}: {}", path, ec.message());
  return {};
}

Status syncDirectory(const std::string& path) {
  UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return sysError("open", path, errno);
  if (fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return sysError("sync", path, errno);
  return {};
}

Status forEachChunk(int fd, const std::string& path, const ChunkFn& onChunk) {
  constexpr std::size_t chunkSize = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    ssize_t n = readSome(fd, buffer.get(), chunkSize);
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) return {};
    if (Status handled = onChunk(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !handled) return handled;
  }
}

bool cloneFile(int in, int out) { return ::ioctl(out, FICLONE, in) == 0; }

}  // namespace tavix
