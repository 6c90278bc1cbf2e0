#include "download/quant_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/paths.h"
#include "download/progress_record.h"

namespace tavix::download {

namespace {

constexpr const char* lockName = ".tavix-lock";

// True once the exclusive lock is taken; false when another process holds it
// (EWOULDBLOCK) or locking failed, with errno set.
bool tryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A progress record that says nothing is on disk (empty, or no byte
// recorded), or an empty partial file.
bool isEmptyRecord(int dirFd, const std::string& name, const std::string& downloadDir) {
  const std::string suffix = recordPath("");
  const bool partial = name.ends_with(partialPath(""));
  if (!partial && !name.ends_with(suffix) && !name.ends_with(suffix + ".tmp")) return false;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  if (partial) return false;
  auto record = readRecord(joinPath(downloadDir, name));
  return record.ok() && record->complete.total() == 0;
}

}  // namespace

Result<UniqueFd> lockQuantFolder(const std::string& downloadDir) {
  auto folder = openDirBeneath(dirName(downloadDir), baseName(downloadDir), Missing::Fail);
  if (!folder) return folder.error();
  const std::string path = joinPath(downloadDir, lockName);
  UniqueFd fd(::openat(folder->get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == ELOOP) return errorf("refusing to follow symbolic link {}", path);
    return sysError("open", path, errno);
  }
  if (!tryLock(fd.get())) {
    if (errno == EWOULDBLOCK) return errorf("another tavix is downloading this quant into {}", downloadDir);
    return sysError("lock", path, errno);
  }
  return fd;
}

bool removeUnusedQuantFolder(const std::string& downloadDir, UniqueFd held) {
  const std::string parentPath = dirName(downloadDir);
  const std::string name = baseName(downloadDir);
  UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return false;
  UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  // Under the lock, so that a run starting now finds the folder locked (and
  // says another tavix is downloading) or gone, never half deleted.
  UniqueFd lock = std::move(held);
  if (!lock) {
    lock = UniqueFd(::openat(folder.get(), lockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!lock && errno != ENOENT) return false;
    if (lock && !tryLock(lock.get())) return false;
  }
  auto names = listDir(folder.get(), downloadDir);
  if (!names) return false;
  for (const std::string& entry : *names) {
    if (entry != lockName && !isEmptyRecord(folder.get(), entry, downloadDir)) return false;
  }
  for (const std::string& entry : *names) {
    if (entry != lockName && ::unlinkat(folder.get(), entry.c_str(), 0) != 0) return false;
  }
  ::unlinkat(folder.get(), lockName, 0);
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace tavix::download
