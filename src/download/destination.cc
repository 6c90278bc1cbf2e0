#include "download/destination.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fs.h"
#include "common/paths.h"

namespace tavix::download {

Result<UniqueFd> openDestination(const std::string& dest, int extraFlags) {
  if (auto made = makeDirs(dirName(dest)); !made) return made.error();
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return errorf("refusing to write through symlink: {}", dest);
  }
  // O_NOFOLLOW closes the gap between the check above and the open.
  UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0666));
  if (!fd) return sysError("open", dest, errno);
  return fd;
}

}  // namespace tavix::download
