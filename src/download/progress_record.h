// What part of a large partial download is already on disk: a set of byte
// ranges, and the small record kept beside the partial file so that a later
// attempt or run continues where this one stopped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavix::download {

// Byte ranges [start, end), kept sorted and merged.
class RangeSet {
 public:
  void add(std::int64_t start, std::int64_t end);
  void clear() { ranges_.clear(); }
  // Bytes covered.
  std::int64_t total() const;
  // End of the run that starts at byte 0 (0 when byte 0 is missing).
  std::int64_t prefix() const;
  // The gaps within [0, size), in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> missing(std::int64_t size) const;
  const std::map<std::int64_t, std::int64_t>& ranges() const { return ranges_; }

 private:
  std::map<std::int64_t, std::int64_t> ranges_;  // start -> end
};

// What a record knew of the partial file when it was written: another file,
// or this one cut short or rewritten since, no longer matches.
struct FileState {
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // modification time in nanoseconds since the epoch
  std::uint64_t inode = 0;
  bool operator==(const FileState&) const = default;
};

// The state of the open file fd; the system's error when it cannot be read.
Result<FileState> fileState(int fd);

struct ProgressRecord {
  std::int64_t size = 0;
  // What the bytes belong to: "sha256:<hex>" or "etag:<strong ETag>"; empty
  // when neither is known, and then the partial file is never continued.
  std::string identity;
  FileState file;
  RangeSet complete;
};

// The record's path beside the partial file at dest.
std::string recordPath(const std::string& dest);
// The name of the file that a large file at dest is assembled in, beside its
// record, until it is complete: never the name that a finished file has.
std::string partialPath(const std::string& dest);

// Reads the record at path. Fails when it is missing, unreadable, or not
// exactly in the form writeRecord writes (then the download starts from zero).
Result<ProgressRecord> readRecord(const std::string& path);

// Writes the record under a temporary name and renames it over path, so a
// reader sees the old record or the new one, never half of one. Returns the
// file system's error.
Status writeRecord(const std::string& path, const ProgressRecord& record);

// The same for the record named name in the folder open as dirFd, never
// leaving that folder; shown is its path for messages.
Result<ProgressRecord> readRecordAt(int dirFd, const std::string& name, const std::string& shown);
Status writeRecordAt(int dirFd, const std::string& name, const ProgressRecord& record, const std::string& shown);

}  // namespace tavix::download
