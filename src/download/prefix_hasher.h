// The SHA-256 of a file that is written in pieces, computed on a thread of
// its own from the file's complete prefix as it grows (read back from the
// page cache, where the bytes were just written), so that neither the
// connections nor the disk wait for it and the digest is known a moment
// after the last byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // thread can be started, the whole file is read back in finish() instead.
  explicit PrefixHasher(int fd);
  ~PrefixHasher();
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // The bytes [0, prefix) are final.
  void advance(std::int64_t prefix);
  // The file is about to be written again from its first byte: forget what
  // was hashed.
  void restart();
  // Waits until bytes [0, at) are hashed, or hashing failed, or timeout
  // passed; true in the first two cases. A writer that stays close behind
  // the hasher keeps the bytes in the page cache until they are read back,
  // and never leaves gigabytes to hash after a cancel.
  bool waitHashed(std::int64_t at, std::chrono::milliseconds timeout);
  // Every byte is there: the file holds size bytes. Hashing them goes on
  // while the caller does something else (flushes the file, say).
  void complete(std::int64_t size);
  // The digest of the file's first size bytes, once hashed; "read PATH:
  // reason" when they could not be read back (path names the file in the
  // message). Call once, after complete().
  Result<std::string> digest(const std::string& path);

 private:
  void run();
  void hashLoop();
  // Hashes [at, until) of the file into sha_; false when a read failed or
  // the hasher was told to restart or quit meanwhile.
  bool hashRange(std::int64_t& at, std::int64_t until, int epoch);

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;  // announces a new prefix, a restart, the end
  std::int64_t prefix_ = 0;
  std::int64_t until_ = -1;  // the file's size, once finish() is called
  int epoch_ = 0;            // bumped by restart()
  bool quit_ = false;
  int readError_ = 0;            // errno of a failed read back; EIO for a file cut short
  std::int64_t hashed_ = 0;      // how far sha_ has got, for finish() without a thread
  std::unique_ptr<Sha256> sha_;  // the thread's alone until it has been joined
  std::thread thread_;
};

}  // namespace tavix::download
