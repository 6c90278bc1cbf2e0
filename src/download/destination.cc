#include "download/destination.h"

#include <fcntl.h>

#include <cerrno>

#include "common/fs.h"
#include "common/paths.h"

namespace tavix::download {

namespace {

// Splits a folder path at the first element that is a quant folder: what lies
// before it (the output directory, which may lead through the user's links)
// and the rest, tavix's own. Without such an element all of it is the first.
std::pair<std::string, std::string> splitAtQuantFolder(const std::string& dir) {
  const std::string cleaned = cleanPath(dir);
  std::size_t start = 0;
  while (start < cleaned.size()) {
    std::size_t slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    if (std::string_view(cleaned).substr(start, slash - start).starts_with(incompleteFolderPrefix)) {
      std::string before = start == 0 ? "." : cleaned.substr(0, start == 1 ? 1 : start - 1);
      return {before, cleaned.substr(start)};
    }
    start = slash + 1;
  }
  return {cleaned, ""};
}

}  // namespace

Result<UniqueFd> openDestinationFolder(const std::string& dir) {
  auto [outside, own] = splitAtQuantFolder(dir);
  if (auto made = makeDirs(outside); !made) return made.error();
  return openDirBeneath(outside, own, Missing::Create);
}

Result<UniqueFd> openDestination(const std::string& dest, int extraFlags) {
  auto folder = openDestinationFolder(dirName(dest));
  if (!folder) return folder.error();
  const std::string name = baseName(dest);
  UniqueFd fd(::openat(folder->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0666));
  if (!fd) {
    if (errno == ELOOP) return errorf("refusing to write through symlink: {}", dest);
    return sysError("open", dest, errno);
  }
  return fd;
}

}  // namespace tavix::download
