/*
 * Creates, walks, lists, deletes, syncs and clones files and directories, reporting most failures
 * as an error that names the operation and path. The walks that must not leave their tree hold a
 * descriptor for each directory and open the next name relative to it with O_NOFOLLOW, so swapping
 * a path component for a link midway does not redirect them. The path strings carried alongside,
 * called shown, serve only for messages. makeDirs is the exception: it works on whole paths and
 * follows links.
 */
#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/paths.h"

namespace tavix {

namespace {

Error linkError(const std::string& path) { return errorf("refusing to follow symbolic link {}", path); }

// Why openat(..., O_NOFOLLOW) of `name` failed: a link in the way, or errno.
Error openFailure(int dirFd, const std::string& name, const std::string& shown, int err) {
  // With O_DIRECTORY in the flags a link may be reported as ENOTDIR instead of ELOOP, so the entry
  // itself is looked at to tell a link from a plain file. The errno comes in as a parameter
  // because fstatat may overwrite it.
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return linkError(shown);
  return sysError("open", shown, err);
}

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Goes through the tree depth first and stops at the first link or error. Each level keeps its
// directory open while the levels below are checked.
Status refuseLinksIn(int dirFd, const std::string& shown) {
  auto names = listDir(dirFd, shown);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string path = joinPath(shown, name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was deleted after the listing, so there is nothing left to refuse.
      if (errno == ENOENT) continue;
      return sysError("stat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return linkError(path);
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd sub(::openat(dirFd, name.c_str(), dirFlags));
    if (!sub) return openFailure(dirFd, name, path, errno);
    if (Status below = refuseLinksIn(sub.get(), path); !below) return below;
  }
  return {};
}

// Deletes `name` in the directory open at dirFd, and what lies below it.
Status removeEntry(int dirFd, const std::string& name, const std::string& shown) {
  // A file or a link goes at once; only a real directory is gone into.
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux answers EISDIR when unlinkat is used on a directory, and POSIX names EPERM for it; any
  // other errno is a real failure.
  if (errno != EISDIR && errno != EPERM) return sysError("remove", shown, errno);
  UniqueFd dir(::openat(dirFd, name.c_str(), dirFlags));
  if (!dir) return errno == ENOENT ? Status{} : sysError("remove", shown, errno);
  auto names = listDir(dir.get(), shown);
  if (!names) return names.error();
  // A failed entry does not stop the loop: the rest is still deleted and the first failure is the
  // one returned. The directory itself is then left alone, since it is not empty.
  Status first;
  for (const std::string& entry : *names) {
    Status removed = removeEntry(dir.get(), entry, joinPath(shown, entry));
    if (!removed && first) first = removed;
  }
  if (!first) return first;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysError("remove", shown, errno);
  return {};
}

}  // namespace

Error sysError(const std::string& op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

Error sysError(const std::string& op, const std::string& from, const std::string& to, int err) {
  return errorf("{} {} {}: {}", op, from, to, std::strerror(err));
}

Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  // Create the parents first, from the top down.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from end - 1 skips trailing slashes. For "/a/b/" end drops from 5 to 4, the slash is
  // found at 2 and the parent is "/a"; for "/a" it is found at 0, which ends the recursion.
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

// Links in base are followed, but none in the components of relative. The walk opens one component
// at a time and returns the descriptor of the last, or of base itself when relative is empty or
// ".".
Result<UniqueFd> openDirBeneath(const std::string& base, std::string_view relative, Missing missing) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return sysError("open", base, errno);
  std::string shown = base;
  const std::string cleaned = relative.empty() ? std::string() : cleanPath(relative);
  std::size_t start = 0;
  // For "a/b" the first pass takes "a" and sets start to 2; the second finds no slash, takes "b"
  // and sets start to 4, past the length of 3, which ends the loop.
  while (!cleaned.empty() && cleaned != "." && start <= cleaned.size()) {
    std::size_t slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    const std::string name = cleaned.substr(start, slash - start);
    start = slash + 1;
    shown = joinPath(shown, name);
    // EEXIST says only that something has the name; the openat below decides whether it is a real
    // directory.
    if (missing == Missing::Create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return sysError("mkdir", shown, errno);
    UniqueFd next(::openat(dir.get(), name.c_str(), dirFlags));
    if (!next) return openFailure(dir.get(), name, shown, errno);
    dir = std::move(next);
  }
  return dir;
}

// The parents may be reached through links, but the last component must be a real directory,
// whether it existed before or is created here.
Status makeOwnDir(const std::string& path) {
  const std::string parent = dirName(path);
  if (Status made = makeDirs(parent); !made) return made;
  auto opened = openDirBeneath(parent, baseName(path), Missing::Create);
  if (!opened) return opened.error();
  return {};
}

// Links above dir are accepted; dir itself and everything below it are checked. A missing dir or
// parent succeeds, as it holds no links.
Status refuseLinksBelow(const std::string& dir) {
  const std::string parentPath = dirName(dir);
  UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno == ENOENT ? Status{} : sysError("open", parentPath, errno);
  const std::string name = baseName(dir);
  UniqueFd top(::openat(parent.get(), name.c_str(), dirFlags));
  if (!top) return errno == ENOENT ? Status{} : Status{openFailure(parent.get(), name, dir, errno)};
  return refuseLinksIn(top.get(), dir);
}

// The duplicate shares its read position with the caller's descriptor, so the stream is rewound
// first; otherwise a second listing of the same descriptor would start where the last one ended.
Result<std::vector<std::string>> listDir(int dirFd, const std::string& shown) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return sysError("read", shown, errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return sysError("read", shown, err);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return sysError("read", shown, err);
  return names;
}

// A path that is itself a link loses only the link, not what it points to. A missing path or
// parent counts as removed.
Status removeAll(const std::string& path) {
  UniqueFd parent(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno == ENOENT ? Status{} : sysError("remove", path, errno);
  return removeEntry(parent.get(), baseName(path), path);
}

Status syncDirectory(const std::string& path) {
  UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return sysError("open", path, errno);
  // EINVAL comes from file systems that cannot sync a directory and EROFS from read-only ones, so
  // neither is treated as a failure.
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
    // The view points into the shared buffer, which the next read overwrites, so onChunk must copy
    // whatever it wants to keep. A failure from it ends the reading and is passed on.
    if (Status handled = onChunk(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !handled) return handled;
  }
}

// On success out shares the blocks of in and no data is copied; a false result leaves the reason
// in errno.
bool cloneFile(int in, int out) { return ::ioctl(out, FICLONE, in) == 0; }

// The test is a real clone, so on success the start of out holds data from in. A size of exactly 1
// MiB is cloned whole with length 0, while 3 MiB asks for the first 1048576 bytes.
bool canClone(int in, int out, std::int64_t size) {
  // A length of 0 clones to the end; a longer file is asked for its first
  // MiB only, a whole number of blocks on every file system that clones.
  constexpr std::int64_t probe = 1 << 20;
  file_clone_range range{};
  range.src_fd = in;
  range.src_length = size <= probe ? 0 : probe;
  return ::ioctl(out, FICLONERANGE, &range) == 0;
}

}  // namespace tavix
