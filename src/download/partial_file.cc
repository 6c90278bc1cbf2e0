#include "download/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/paths.h"
#include "download/destination.h"

namespace tavix::download {

PartialFile::PartialFile(std::string dest, SyncCall sync)
    : dest_(std::move(dest)),
      name_(baseName(dest_)),
      partialName_(baseName(download::partialPath(dest_))),
      recordName_(baseName(recordPath(dest_))),
      sync_(std::move(sync)) {}

std::string PartialFile::partialPath() const { return download::partialPath(dest_); }

Result<FileState> PartialFile::state() const {
  auto state = fileState(fd_.get());
  if (!state) return sysError("stat", dest_, errno);
  return *state;
}

// A record may be continued only when it describes this file (size, digest
// or strong ETag) and the partial file as it stands: the same file (inode),
// long enough for every range it lists. Without a digest nothing would catch
// bytes changed behind the record's back, so the file must also be exactly as
// the record left it (size and modification time); with one, the final check
// does, and a file written after the last record (a killed run) continues.
bool PartialFile::belongs(const ProgressRecord& record, const FileState& state, std::int64_t size,
                          const std::string& digest) const {
  if (record.size != size || record.identity.empty()) return false;
  if (!digest.empty() ? record.identity != "sha256:" + digest : !record.identity.starts_with("etag:")) return false;
  const auto& ranges = record.complete.ranges();
  if (!ranges.empty() && std::prev(ranges.end())->second > state.size) return false;
  if (state.inode != record.file.inode) return false;
  if (digest.empty()) return state == record.file;
  return state.mtimeNs >= record.file.mtimeNs;
}

Result<RangeSet> PartialFile::open(std::int64_t size, const std::string& digest) {
  auto folder = openDestinationFolder(dirName(dest_));
  if (!folder) return folder.error();
  folder_ = std::move(*folder);
  auto record = readRecordAt(folder_.get(), recordName_, recordPath(dest_));
  struct stat st {};
  if (record.ok() && ::fstatat(folder_.get(), partialName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
      ::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Earlier versions assembled the file under its own name: that partial
    // file moves to the name of its own, once.
    ::renameat(folder_.get(), name_.c_str(), folder_.get(), partialName_.c_str());
  }
  UniqueFd fd(::openat(folder_.get(), partialName_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == ELOOP) return errorf("refusing to write through symlink: {}", partialPath());
    return sysError("open", partialPath(), errno);
  }
  fd_ = std::move(fd);
  auto now = state();
  if (!now) return now.error();
  RangeSet kept;
  if (record.ok() && belongs(*record, *now, size, digest)) {
    kept = record->complete;
    identity_ = record->identity;
    // Bytes past the file's end are no part of it, whatever left them.
    if (now->size > size && ::ftruncate(fd_.get(), size) != 0) return sysError("truncate", dest_, errno);
  } else {
    identity_ = digest.empty() ? "" : "sha256:" + digest;
    if (::ftruncate(fd_.get(), 0) != 0) return sysError("truncate", dest_, errno);
  }
  // What an earlier run recorded counts as on disk: it is what a failed
  // sync falls back to.
  synced_ = kept;
  return kept;
}

Status PartialFile::writeRecord(const RangeSet& ranges, std::int64_t size) {
  ProgressRecord record;
  record.size = size;
  record.identity = identity_;
  record.complete = ranges;
  auto now = state();
  if (!now) return now.error();
  record.file = *now;
  return writeRecordAt(folder_.get(), recordName_, record, recordPath(dest_));
}

Result<void, DiskError> PartialFile::save(const RangeSet& done, std::int64_t size, bool sync) {
  if (sync) {
    if (this->sync(false) != 0) {
      const int error = errno;
      // The kernel reports a failed write-back once: the bytes since the last
      // good sync may never reach the disk, whatever a later sync says.
      (void)writeRecord(synced_, size);
      return DiskError{error, sysError("sync", dest_, error).message};
    }
    synced_ = done;
  }
  if (auto written = writeRecord(done, size); !written) return DiskError{0, written.error().message};
  return {};
}

Result<void, DiskError> PartialFile::syncAll(std::int64_t size) {
  if (sync(true) != 0) {
    const int error = errno;
    (void)writeRecord(synced_, size);
    return DiskError{error, sysError("sync", dest_, error).message};
  }
  return {};
}

void PartialFile::drop() {
  ::unlinkat(folder_.get(), partialName_.c_str(), 0);
  ::unlinkat(folder_.get(), recordName_.c_str(), 0);
}

Result<void, DiskError> PartialFile::commit() {
  if (::renameat(folder_.get(), partialName_.c_str(), folder_.get(), name_.c_str()) != 0) {
    const int error = errno;
    return DiskError{error, sysError("rename", partialPath(), dest_, error).message};
  }
  struct stat named {
  }, written{};
  if (::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd_.get(), &written) != 0 ||
      named.st_dev != written.st_dev || named.st_ino != written.st_ino) {
    // Whatever the rename moved is not the file that was verified: it does
    // not keep the name.
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    ::unlinkat(folder_.get(), recordName_.c_str(), 0);
    return DiskError{0, fmt::format("{} changed on disk before its rename", partialPath())};
  }
  ::unlinkat(folder_.get(), recordName_.c_str(), 0);
  return {};
}

}  // namespace tavix::download
