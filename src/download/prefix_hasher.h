// The SHA-256 of a file as its complete prefix grows, on a thread of its own
// so that the download loop never waits for the digest. The loop is its only
// caller: it hands over the bytes that extend the prefix, from memory when a
// chunk it just wrote extends it, or as a range to read back from the file
// (from the page cache, where the bytes were just written) when the prefix
// jumped over bytes written earlier. Everything handed over carries the
// epoch it belongs to; a restart (the file written again from byte 0)
// starts a new epoch, and nothing of an older one is hashed after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "download/sha256.h"

namespace tavix::download {

class PrefixHasher {
 public:
  // Hashes the file open as fd (which must outlive the hasher). When no
  // thread can be started, the bytes are hashed on the caller's thread
  // instead: from memory as they come, and read back in digest().
  explicit PrefixHasher(int fd);
  ~PrefixHasher();
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // How far the prefix has been handed over in this epoch.
  std::int64_t handed() const { return handed_; }

  // The size bytes at handed() are data, just written there: hashed from
  // this copy when a block is free. Never waits: false when none is (the
  // caller hands them over with advance() later, read back from the file).
  bool offer(const char* data, std::size_t size);
  // The bytes [handed(), prefix) of the file are final: they are read back
  // from the file and hashed. Nothing when prefix <= handed().
  void advance(std::int64_t prefix);
  // The file is about to be written again from its first byte: forget what
  // was hashed and handed over; a new epoch starts.
  void restart();

  // Waits until every byte handed over is hashed, or hashing failed, or
  // timeout passed; true in the first two cases.
  bool waitHashed(std::chrono::milliseconds timeout);
  // The digest of the first size bytes, once every one of them is handed
  // over and hashed; "read PATH: reason" when they could not be read back
  // (path names the file in the message), "out of memory" when the hasher
  // ran short of it. Call once, last.
  Result<std::string> digest(std::int64_t size, const std::string& path);

 private:
  // A piece of work for the thread: bytes from memory, or a range to read.
  struct Job {
    int epoch = 0;
    std::unique_ptr<char[]> data;  // null: read [start, end) from the file
    std::int64_t start = 0, end = 0;
  };
  static constexpr std::size_t blockSize = 256 * 1024;
  static constexpr int maxBlocks = 4;

  void run();
  // Hashes one job into sha_; false when a read failed (readError_ set) or
  // its epoch ended meanwhile.
  bool hash(const Job& job);
  bool readBack(std::int64_t from, std::int64_t to, int epoch);

  const int fd_;
  std::int64_t handed_ = 0;  // the loop's alone
  int epoch_ = 0;            // the loop's copy; the shared one is below

  // Shared with the thread; announces a job, a restart, a job done, the end.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  int currentEpoch_ = 0;
  int blocksInUse_ = 0;
  std::int64_t hashed_ = 0;  // of the current epoch
  bool quit_ = false;        // no more jobs will come
  bool abandoned_ = false;   // and none of them is wanted
  int readError_ = 0;        // errno of a failed read back; EIO for a file cut short; ENOMEM

  std::unique_ptr<Sha256> sha_;  // the thread's (or, without one, the caller's)
  std::thread thread_;
};

}  // namespace tavix::download
