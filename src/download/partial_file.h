// A large file being assembled: the partial file beside its progress record,
// and the descriptor they are written through. The one owner of what is on
// disk before the file gets its name: writes, syncs (a failed sync loses the
// bytes since the last good one), the record, dropping both, and the rename
// to the final name.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "download/progress_record.h"

namespace tavix::download {

// Brings a descriptor's bytes to the disk: fdatasync(2) or fsync(2) unless a
// test makes it fail. Returns 0, or -1 with errno set.
using SyncCall = std::function<int(int fd)>;

// A failed step on disk: the system's errno and the message for the user.
struct DiskError {
  int error = 0;
  std::string message{};
};

class PartialFile {
 public:
  // The file that dest names once complete; its partial file and record sit
  // beside it. sync: empty for the system's.
  PartialFile(std::string dest, SyncCall sync = {});

  // Opens the destination's folder and the partial file in it. Continues
  // the record when it describes this file (size, and "sha256:DIGEST" with a
  // digest, else a strong ETag) and the partial file as it stands;
  // otherwise starts from zero with the identity "sha256:DIGEST" (or none).
  // Returns the ranges kept, or the folder's or the file's error
  // ("refusing to write through symlink: PATH" for a link in its place).
  Result<RangeSet> open(std::int64_t size, const std::string& digest);

  int fd() const { return fd_.get(); }
  // What the bytes belong to: "sha256:DIGEST", "etag:ETAG", or empty.
  const std::string& identity() const { return identity_; }
  void setIdentity(std::string identity) { identity_ = std::move(identity); }
  // The file as a record would describe it now; the system's error.
  Result<FileState> state() const;

  // Writes at offset; the bytes written and the write's errno.
  WriteOutcome write(const char* data, std::size_t size, std::int64_t offset) {
    return pwriteAll(fd_.get(), data, size, static_cast<off_t>(offset));
  }

  // Records that `done` is on disk. With sync (no digest would catch bytes
  // a power cut lost) the bytes are synced first; when that fails, they
  // count as lost: the record goes back to what the last good sync covered,
  // and the sync's error is returned. Returns the record's error otherwise.
  Result<void, DiskError> save(const RangeSet& done, std::int64_t size, bool sync);
  // Syncs every byte, for the rename. On failure the record goes back to
  // what the last good sync covered, and the error is returned.
  Result<void, DiskError> syncAll(std::int64_t size);
  // The ranges the last good sync covered (what was kept at the start until then).
  const RangeSet& synced() const { return synced_; }

  // Removes the partial file, then its record: a record never outlives the
  // bytes it names.
  void drop();
  // Renames the partial file to the final name, then checks that the name
  // holds the file this descriptor wrote (device and inode): a file put in
  // the partial's place meanwhile is not taken, and the name goes again.
  // The record goes once the name stands. Returns the rename's error, or
  // "PATH changed on disk before its rename".
  Result<void, DiskError> commit();

  const std::string& dest() const { return dest_; }
  std::string partialPath() const;

 private:
  bool belongs(const ProgressRecord& record, const FileState& state, std::int64_t size,
               const std::string& digest) const;
  Status writeRecord(const RangeSet& ranges, std::int64_t size);
  // The data (all: and the metadata) on disk.
  int sync(bool all) const {
    if (sync_) return sync_(fd_.get());
    return all ? ::fsync(fd_.get()) : ::fdatasync(fd_.get());
  }

  std::string dest_, name_, partialName_, recordName_;
  SyncCall sync_;
  UniqueFd folder_;  // the destination's folder: every name is looked up in it
  UniqueFd fd_;
  std::string identity_;
  RangeSet synced_;
};

}  // namespace tavix::download
