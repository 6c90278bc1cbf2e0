#include "download/hub_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/path_safety.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/destination.h"
#include "download/meter.h"
#include "download/prefix_hasher.h"
#include "download/progress_record.h"
#include "download/sha256.h"

namespace tavix::download {

namespace {

bool isDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The folder in which the cache keeps repoID's files.
std::string repoFolder(const std::string& repoID) {
  std::string name = "models--";
  for (char c : repoID) name += c == '/' ? std::string("--") : std::string(1, c);
  return name;
}

// The blob at path when it is a regular file (of size bytes, if given).
// Examined before it is opened, so a device or a pipe under a blob's name is
// never opened; O_NOFOLLOW and the second look close the gap between the two.
// Reading leaves the access time alone where the system allows it (our own
// files).
std::optional<CachedBlob> openBlob(const std::string& path, std::optional<std::int64_t> size) {
  struct stat st;
  auto fits = [&] { return S_ISREG(st.st_mode) && (!size || st.st_size == *size); };
  if (::lstat(path.c_str(), &st) != 0 || !fits()) return std::nullopt;
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags | O_NOATIME));
  if (!fd && errno == EPERM) fd = UniqueFd(::open(path.c_str(), flags));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !fits()) return std::nullopt;
  return CachedBlob{std::move(fd), path, st.st_size};
}

// Tells why the cache's copy is not used; the file is downloaded next. The
// reason may name a path of the cache, which is local text from a listing.
Result<bool> fallBack(const std::string& path, const std::string& reason) {
  printFlushed(fmt::format("\nCould not reuse {} from the local hub cache: {}; downloading it instead.\n", path,
                           escapeControls(reason)));
  return false;
}

// Copies size bytes from in to out, in the kernel where both lie on one file
// system and through a buffer otherwise, starting each chunk's write-back at
// once so the flush at the end finds little left, while a thread of its own
// hashes what out holds. advance hears of every chunk (and of 0 bytes while
// the copy waits for the hasher) and may stop the copy with its error. Returns the digest, or the first error (with the
// errno of a failed write in writeError).
Result<std::string> copyHashed(int in, const std::string& from, int out, const std::string& dest, std::int64_t size,
                               const std::function<Status(std::size_t)>& advance, int& writeError) {
  constexpr std::size_t chunkSize = 8 << 20;
  constexpr std::int64_t maxLead = 4 * chunkSize;
  PrefixHasher hasher(out);
  std::unique_ptr<char[]> buffer;  // once the kernel cannot copy between the two
  std::int64_t done = 0;
  std::int64_t waitedAt = 0;  // everything before this was hashed when last looked
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, chunkSize));
    ssize_t n = -1;
    if (!buffer) {
      n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
      } else if (n < 0) {
        if (isOutOfSpace(errno)) writeError = errno;
        return sysError("copy", from, dest, errno);
      }
    }
    if (buffer) {
      n = readSome(in, buffer.get(), want);
      if (n < 0) return sysError("read", from, errno);
      if (auto written = writeAll(out, buffer.get(), static_cast<std::size_t>(n)); written.error != 0) {
        writeError = written.error;
        return sysError("write", dest, written.error);
      }
    }
    if (n == 0) return errorf("{} ended after {} of {} bytes", from, done, size);
    ::sync_file_range(out, done, n, SYNC_FILE_RANGE_WRITE);
    done += n;
    hasher.advance(done);
    if (Status going = advance(static_cast<std::size_t>(n)); !going) return going.error();
    // The kernel copies faster than SHA-256 runs: stay a few chunks ahead of
    // the hasher, looking for a cancel while waiting.
    if (done - waitedAt < maxLead) continue;
    while (!hasher.waitHashed(std::chrono::milliseconds(100))) {
      if (Status going = advance(0); !going) return going.error();
    }
    waitedAt = done;
  }
  return hasher.digest(size, dest);
}

}  // namespace

std::optional<CachedBlob> findCachedBlob(const std::string& cacheRoot, const std::string& repoID,
                                         const std::string& digest, std::optional<std::int64_t> size) {
  if (cacheRoot.empty() || !isDigest(digest)) return std::nullopt;
  const std::string blobName = "blobs/" + digest;
  const std::string own = repoFolder(repoID);
  if (auto blob = openBlob(joinPath(cacheRoot, own, blobName), size)) return blob;

  std::vector<std::string> others;
  if (DIR* dir = ::opendir(cacheRoot.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (startsWith(name, "models--") && name != own) others.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  std::sort(others.begin(), others.end());
  for (const std::string& folder : others) {
    if (auto blob = openBlob(joinPath(cacheRoot, folder, blobName), size)) return blob;
  }
  return std::nullopt;
}

std::int64_t reflinkableBytes(const std::string& cacheRoot, const Quant& quant, const std::string& repoID,
                              const FileHashes& fileHashes, const FileSizes& listedSizes,
                              const std::string& downloadDir) {
  if (cacheRoot.empty()) return 0;
  std::int64_t total = 0;
  for (const std::string& path : quant.Files) {
    struct stat st;
    // What is in the folder already is counted by the free-space check itself.
    if (::lstat(joinPath(downloadDir, path).c_str(), &st) == 0) continue;
    auto listed = listedSizes.find(path);
    auto blob = findCachedBlob(cacheRoot, repoID, digestOf(fileHashes, path),
                               listed == listedSizes.end() ? std::nullopt : std::optional(listed->second));
    if (!blob) continue;
    UniqueFd probe(::open(downloadDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!probe) break;
    if (canClone(blob->fd.get(), probe.get(), blob->size)) total += blob->size;
  }
  return total;
}

Result<bool> reuseFromHubCache(const DownloadContext& context, const std::string& cacheRoot, const std::string& repoID,
                               const std::string& path, const std::string& downloadDir, const std::string& digest,
                               std::int64_t size, const QuantProgress& quant) {
  // An unsafe path is left to the download that follows, which refuses it
  // with its reason; a size to match keeps a blob that is still being written
  // from being copied at all.
  const std::string dest = joinPath(downloadDir, path);
  if (cacheRoot.empty() || size <= 0 || !sanitizeRemotePath(path) || !pathWithinDir(downloadDir, dest)) return false;
  auto blob = findCachedBlob(cacheRoot, repoID, digest, size);
  if (!blob) return false;
  printFlushed(context.debugMode
                   ? fmt::format("Reusing {} from the local hub cache ({})...\n", path, escapeControls(blob->path))
                   : fmt::format("Reusing {} from the local hub cache...\n", path));

  // Every name is taken in the folder opened once, without following a link,
  // so a link put in its place meanwhile leads nowhere.
  auto folder = openDestinationFolder(dirName(dest));
  if (!folder) return fallBack(path, folder.error().message);
  const std::string name = baseName(dest), tempName = name + ".tavix-reuse", temp = dest + ".tavix-reuse";
  ::unlinkat(folder->get(), tempName.c_str(), 0);  // left by a run that was killed while copying
  UniqueFd out(::openat(folder->get(), tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fallBack(path, sysError("open", temp, errno).message);

  ProgressMeter meter(context, path, quant);
  meter.start(size, 0);
  std::int64_t done = 0;
  auto advance = [&](std::size_t bytes) -> Status {
    done += static_cast<std::int64_t>(bytes);
    meter.update(done);
    if (context.cancel.requested()) return Error{"download cancelled"};
    return {};
  };
  int writeError = 0;
  Result<std::string> copyDigest = Error{""};
  if (cloneFile(blob->fd.get(), out.get())) {
    // The clone shares the cache's bytes, and nothing but reading them proves
    // they are what the blob's name says: a tool may have written it in place,
    // or the disk may have let it rot.
    Sha256 sha;
    Status read = forEachChunk(out.get(), temp, [&](std::string_view chunk) {
      sha.update(chunk.data(), chunk.size());
      return advance(chunk.size());
    });
    copyDigest = read ? sha.hex() : Result<std::string>(read.error());
  } else {
    copyDigest = copyHashed(blob->fd.get(), blob->path, out.get(), dest, size, advance, writeError);
  }
  // On disk before it is handed on, as a download is; a full disk may show
  // only here.
  if (copyDigest.ok() && ::fsync(out.get()) != 0) {
    writeError = errno;
    copyDigest = sysError("sync", dest, errno);
  }
  if (int error = out.close(); error != 0 && copyDigest.ok()) {
    writeError = error;
    copyDigest = sysError("close", dest, error);
  }

  // The reason and the overall line after a reuse each begin a row of their
  // own below the progress line.
  auto discard = [&](const std::string& reason) -> Result<bool> {
    ::unlinkat(folder->get(), tempName.c_str(), 0);
    if (context.openRow) context.openRow->closed();
    return fallBack(path, reason);
  };
  if (!copyDigest.ok()) {
    if (context.cancel.requested() || isOutOfSpace(writeError)) {
      ::unlinkat(folder->get(), tempName.c_str(), 0);
      return copyDigest.error();
    }
    return discard(copyDigest.error().message);
  }
  if (*copyDigest != digest) return discard("its bytes do not match the digest");
  if (::renameat(folder->get(), tempName.c_str(), folder->get(), name.c_str()) != 0) {
    return discard(sysError("rename", temp, dest, errno).message);
  }
  // A partial download that stood here is gone, and with it what its record said.
  ::unlinkat(folder->get(), baseName(recordPath(dest)).c_str(), 0);
  if (context.openRow) context.openRow->closed();
  return true;
}

}  // namespace tavix::download
