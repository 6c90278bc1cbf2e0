#include "download/hub_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/path_safety.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/destination.h"
#include "download/meter.h"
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

constexpr std::size_t kChunkSize = 4 << 20;
// Buffers of the copy: one being read, the others with the hasher and the
// writer, which may be a few chunks apart (a flush on the disk's side holds
// up a write now and then).
constexpr int kRing = 4;
// Alignment of memory, offsets and lengths that unbuffered writes ask for on
// every disk in use (its logical block size divides it).
constexpr std::size_t kDirectAlign = 4096;

// What the reader and the two stages of a copy share, under its lock: how
// many chunks the reader has handed over and each stage is done with, and
// whether the copy has ended. Chunk k lies in buffer k % kRing, which the
// reader fills again only once both stages are done with chunk k.
struct Ring {
  enum Stage { kHash, kWrite, kStages };
  std::mutex mutex;
  // Each side is woken only by what it waits for: the stages by a chunk
  // handed over, the end or a stop; the reader by a chunk done with or a stop.
  std::condition_variable toStages, toReader;
  std::int64_t handed = 0;
  std::int64_t doneWith[kStages] = {0, 0};
  std::size_t sizes[kRing] = {};  // set by the reader before it hands a chunk over
  bool ended = false;             // no chunk follows the last one handed over
  bool stopped = false;           // a stage or the reader failed, or a cancel: no further chunk is taken

  // Records that stage is done with chunk k; a stage that failed stops the copy.
  void finish(Stage stage, std::int64_t k, bool ok) {
    {
      std::lock_guard lock(mutex);
      doneWith[stage] = k + 1;
      if (!ok) stopped = true;
    }
    toReader.notify_one();
    if (!ok) toStages.notify_all();
  }

  // Stops the copy: both stages leave the chunks they have not begun.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    toStages.notify_all();
    toReader.notify_one();
  }
};

// Writes the chunks of a copy at their places, unbuffered where the file
// system allows it: the bytes go from the buffer to the disk, so there is no
// second copy in the page cache to make, flush and evict (half the work of a
// buffered copy), and each write ends when its bytes are on the disk. A
// chunk that is not a whole number of blocks (the last), or a file system
// that refuses an unbuffered write, turns to buffered writes for the rest,
// each chunk's write-back started at once. An unbuffered write may still
// wait in the disk's own cache (or the host's, under a virtual machine), so
// every kFlushEvery bytes are flushed here, while the hasher works, rather
// than all at once by the sync that ends the copy. Owned by the writing
// thread until it is joined.
struct ChunkWriter {
  static constexpr std::int64_t kFlushEvery = 64 << 20;
  int fd;
  bool direct;
  int error = 0;              // errno of the write or flush that failed
  const char* failedOp = "";  // which of the two
  std::int64_t unflushed = 0;

  bool write(const char* data, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    if (direct && size % kDirectAlign == 0) {
      WriteOutcome written = pwriteAll(fd, data, size, offset);
      if (written.error == 0) {
        unflushed += static_cast<std::int64_t>(size);
        if (unflushed < kFlushEvery) return true;
        unflushed = 0;
        return ::fdatasync(fd) == 0 || failed("sync", errno);
      }
      if (written.error != EINVAL) return failed("write", written.error);
      done = written.written;
    }
    if (direct) {
      direct = false;
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
    }
    WriteOutcome written = pwriteAll(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (written.error != 0) return failed("write", written.error);
    ::sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    return true;
  }
  bool failed(const char* op, int e) {
    failedOp = op;
    error = e;
    return false;
  }
};

// Fills buffer with size bytes of in, fewer only at its end. Returns the
// bytes read, or -1 with errno set.
ssize_t readChunk(int in, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = readSome(in, buffer + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Result<std::string> copyHashed(int in, const std::string& from, int out, const std::string& to, std::int64_t size,
                               const std::function<Status(std::size_t)>& advance, int& writeError) {
  using Aligned = std::unique_ptr<char, decltype(&std::free)>;
  Aligned memory(static_cast<char*>(std::aligned_alloc(kDirectAlign, kRing * kChunkSize)), &std::free);
  if (!memory) return Error{"out of memory"};
  auto buffer = [&](std::int64_t k) { return memory.get() + static_cast<std::size_t>(k % kRing) * kChunkSize; };
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const int flags = ::fcntl(out, F_GETFL);
  const bool direct = flags >= 0 && ::fcntl(out, F_SETFL, flags | O_DIRECT) == 0;

  Ring ring;
  Sha256 sha;  // the hashing thread's until it is joined
  ChunkWriter writer{out, direct};
  // Each stage takes every chunk in order, so the digest sees the bytes in
  // the blob's order and each write lands at its chunk's place.
  auto work = [&](Ring::Stage stage, std::int64_t k, std::size_t bytes) {
    if (stage == Ring::kHash) {
      sha.update(buffer(k), bytes);
      return true;
    }
    return writer.write(buffer(k), bytes, k * static_cast<std::int64_t>(kChunkSize));
  };
  auto runStage = [&](Ring::Stage stage) {
    for (std::int64_t k = 0;; ++k) {
      std::size_t bytes = 0;
      {
        std::unique_lock lock(ring.mutex);
        // Ends when the reader hands chunk k over, reaches the end or stops.
        ring.toStages.wait(lock, [&] { return ring.stopped || ring.ended || k < ring.handed; });
        if (ring.stopped || k >= ring.handed) return;
        bytes = ring.sizes[k % kRing];
      }
      const bool ok = work(stage, k, bytes);
      ring.finish(stage, k, ok);
      if (!ok) return;
    }
  };
  // A stage whose thread cannot be had runs here, on each chunk as it is read.
  std::thread threads[Ring::kStages];
  for (auto stage : {Ring::kHash, Ring::kWrite}) {
    try {
      threads[stage] = std::thread(runStage, stage);
    } catch (const std::exception&) {
    }
  }

  Result<std::string> result = Error{""};
  bool failed = false;
  std::int64_t done = 0;
  for (std::int64_t k = 0; done < size; ++k) {
    {
      std::unique_lock lock(ring.mutex);
      // Ends when a stage is done with the chunk that last filled this
      // buffer (a hash or a write of one chunk: the wait is as short as
      // that), or fails.
      ring.toReader.wait(lock, [&] {
        return ring.stopped || k - std::min(ring.doneWith[Ring::kHash], ring.doneWith[Ring::kWrite]) < kRing;
      });
      if (ring.stopped) break;
    }
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, kChunkSize));
    const ssize_t n = readChunk(in, buffer(k), want);
    // A chunk cut short is the blob's end, even should it grow again: every
    // write lands at its chunk's place.
    if (n < 0 || static_cast<std::size_t>(n) < want) {
      result = n < 0 ? sysError("read", from, errno) : errorf("{} ended after {} of {} bytes", from, done + n, size);
      failed = true;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    {
      std::lock_guard lock(ring.mutex);
      ring.sizes[k % kRing] = got;
      ring.handed = k + 1;
    }
    ring.toStages.notify_all();
    for (auto stage : {Ring::kHash, Ring::kWrite}) {
      if (!threads[stage].joinable()) ring.finish(stage, k, work(stage, k, got));
    }
    done += n;
    if (Status going = advance(got); !going) {
      result = going.error();
      failed = true;
      break;
    }
  }
  if (failed) ring.stop();
  {
    std::lock_guard lock(ring.mutex);
    ring.ended = true;
  }
  ring.toStages.notify_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  if (writer.error != 0) {
    writeError = writer.error;
    return sysError(writer.failedOp, to, writer.error);
  }
  if (failed) return result;
  return sha.hex();
}

namespace {

// Hashes the clone made of blob in out. A clone shares the blob's bytes, so
// reading the blob proves what the clone holds, and the blob's pages are the
// ones likely in memory already (the clone is a new file whose pages are
// not). That holds only while the blob stays as it was cloned: one whose
// change time was a second old before the clone and is the same after the
// read was not written meanwhile (a write would have moved it, the clock
// having left the blob's last change behind); any other blob is proved by
// reading the clone itself. blobBefore: the blob as it was before the clone.
Result<std::string> hashClone(const CachedBlob& blob, const struct stat& blobBefore, int out, const std::string& temp,
                              const std::function<Status(std::size_t)>& advance) {
  // counted: whether the bytes read move the progress line (only the first
  // read, so it never goes past the file's size); every chunk looks for a
  // cancel either way.
  auto hashFile = [&](int fd, const std::string& shown, bool counted, std::int64_t& seen) -> Result<std::string> {
    if (::lseek(fd, 0, SEEK_SET) != 0) return sysError("seek", shown, errno);
    Sha256 sha;
    Status read = forEachChunk(fd, shown, [&](std::string_view chunk) {
      sha.update(chunk.data(), chunk.size());
      seen += static_cast<std::int64_t>(chunk.size());
      return advance(counted ? chunk.size() : 0);
    });
    if (!read) return read.error();
    return sha.hex();
  };
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = blobBefore.st_ctim.tv_sec + 1 < now.tv_sec ||
                       (blobBefore.st_ctim.tv_sec + 1 == now.tv_sec && blobBefore.st_ctim.tv_nsec <= now.tv_nsec);
  std::int64_t seen = 0;
  if (settled) {
    ::posix_fadvise(blob.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto digest = hashFile(blob.fd.get(), blob.path, true, seen);
    struct stat after;
    const bool unchanged = ::fstat(blob.fd.get(), &after) == 0 && after.st_size == blobBefore.st_size &&
                           after.st_ctim.tv_sec == blobBefore.st_ctim.tv_sec &&
                           after.st_ctim.tv_nsec == blobBefore.st_ctim.tv_nsec && seen == blob.size;
    if (!digest.ok() || unchanged) return digest;
  }
  std::int64_t again = 0;
  return hashFile(out, temp, seen == 0, again);
}

}  // namespace

std::optional<CachedBlob> findCachedBlob(const std::string& cacheRoot, const std::string& repoID,
                                         const std::string& digest, std::optional<std::int64_t> size) {
  if (cacheRoot.empty() || !isDigest(digest)) return std::nullopt;
  const std::string blobName = "blobs/" + digest;
  const std::string own = repoFolder(repoID);
  if (auto blob = openBlob(joinPath(cacheRoot, own, blobName), size)) return blob;

  // The root is listed as the blobs are read: without moving its access time
  // where the system allows it.
  std::vector<std::string> others;
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd rootFd(::open(cacheRoot.c_str(), flags | O_NOATIME));
  if (!rootFd && errno == EPERM) rootFd = UniqueFd(::open(cacheRoot.c_str(), flags));
  DIR* dir = rootFd ? ::fdopendir(rootFd.get()) : nullptr;
  if (dir) {
    rootFd.release();  // closedir closes it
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
  struct stat blobBefore;
  if (::fstat(blob->fd.get(), &blobBefore) != 0) return fallBack(path, sysError("stat", blob->path, errno).message);
  if (cloneFile(blob->fd.get(), out.get())) {
    // The clone shares the cache's bytes, and nothing but reading them proves
    // they are what the blob's name says: a tool may have written it in place,
    // or the disk may have let it rot.
    copyDigest = hashClone(*blob, blobBefore, out.get(), temp, advance);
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

  auto discard = [&](const std::string& reason) -> Result<bool> {
    ::unlinkat(folder->get(), tempName.c_str(), 0);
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
  return true;
}

}  // namespace tavix::download
