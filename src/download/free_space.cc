#include "download/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/paths.h"
#include "console/format.h"

namespace tavix::download {

std::optional<std::int64_t> availableBytes(const struct statvfs& st) {
  if (st.f_blocks == 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

Result<std::int64_t> freeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return sysError("statvfs", path, errno);
  auto available = availableBytes(st);
  if (!available) return errorf("{} reports no size", path);
  return *available;
}

Status checkFreeSpace(const Quant& quant, const std::string& downloadDir, bool mergeFollows, std::int64_t sharedBytes,
                      const FreeSpaceFn& freeSpace) {
  // Blocks in use, not the length: a partial file written out of order has
  // its full length long before its bytes.
  std::int64_t present = 0;
  for (const std::string& path : quant.Files) {
    struct stat st;
    if (::stat(joinPath(downloadDir, path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      present += std::min<std::int64_t>(st.st_size, static_cast<std::int64_t>(st.st_blocks) * 512);
    }
  }
  std::int64_t needed = std::max<std::int64_t>(quant.TotalSize - present - sharedBytes, 0);
  if (mergeFollows) needed += quant.TotalSize;
  auto available = freeSpace(downloadDir);
  if (!available.ok() || needed <= *available) return {};
  return errorf("not enough free space in {}: need {}, {} available", downloadDir, formatSize(needed),
                formatSize(*available));
}

}  // namespace tavix::download
