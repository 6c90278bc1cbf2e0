#include "download/quant_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/fs.h"
#include "common/paths.h"

namespace tavix::download {

Result<UniqueFd> lockQuantFolder(const std::string& downloadDir) {
  const std::string path = joinPath(downloadDir, ".tavix-lock");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return sysError("open", path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return errorf("another tavix is downloading this quant into {}", downloadDir);
    return sysError("lock", path, errno);
  }
  return fd;
}

}  // namespace tavix::download
