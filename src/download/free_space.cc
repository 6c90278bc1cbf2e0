/*
 * Weighs the bytes a quant still needs against the room on the target file system. The check sums
 * what each file already holds on disk, then asks its callback, by default a statvfs query, for
 * the room left. Nothing is reserved, so the answer holds only for that moment.
 */
#include "download/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/paths.h"
#include "console/format.h"
#include "download/progress_record.h"

namespace tavix::download {

std::optional<std::int64_t> availableBytes(const struct statvfs& st) {
  if (st.f_blocks == 0) return std::nullopt;
  // f_bavail counts units of f_frsize, not f_bsize, and leaves out blocks reserved for root.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

Result<std::int64_t> freeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return sysError("statvfs", path, errno);
  auto available = availableBytes(st);
  if (!available) return errorf("{} reports no size", path);
  return *available;
}

std::int64_t bytesHeld(const std::string& dest) {
  std::int64_t held = 0;
  for (const std::string& path : {dest, partialPath(dest)}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // st_blocks counts 512-byte units whatever the file system's block size; the minimum makes a
      // 100-byte file in 8 blocks count as 100, not 4096.
      held = saturatingAdd(held, std::min<std::int64_t>(st.st_size, static_cast<std::int64_t>(st.st_blocks) * 512));
    }
  }
  return held;
}

Status checkFreeSpace(const Quant& quant, const std::string& downloadDir, bool mergeFollows, std::int64_t sharedBytes,
                      const FreeSpaceFn& freeSpace) {
  // The total may be saturated by an absurd listed size: what is subtracted
  // from it must not bring it back into range, nor the merge's share wrap it.
  std::int64_t covered = sharedBytes;
  for (const std::string& path : quant.Files) covered = saturatingAdd(covered, bytesHeld(joinPath(downloadDir, path)));
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  std::int64_t needed = quant.TotalSize == most ? most : std::max<std::int64_t>(quant.TotalSize - covered, 0);
  // With a total of 10 and 4 covered, 6 are needed, or 16 with a merge.
  if (mergeFollows) needed = saturatingAdd(needed, quant.TotalSize);
  auto available = freeSpace(downloadDir);
  // An exact fit passes.
  if (!available.ok() || needed <= *available) return {};
  return errorf("not enough free space in {}: need {}, {} available", downloadDir, formatSize(needed),
                formatSize(*available));
}

}  // namespace tavix::download
