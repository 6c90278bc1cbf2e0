// SHA-256 of downloads: computed on a second thread while the bytes stream
// in, or read back from a file when the stream cannot be trusted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

struct evp_md_ctx_st;

namespace tavix::download {

// Streaming SHA-256 through OpenSSL, which uses the CPU's SHA instructions.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t size);

  // Lower-case hex digest; call once. Fails only when OpenSSL itself failed.
  Result<std::string> hex();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_ = false;
};

// SHA-256 on a second thread: the bytes are copied into a few small blocks
// that the hasher works through while the next ones arrive, so verifying a
// download costs about nothing on top of the transfer on a multi-core machine.
// Memory stays bounded: the receiver waits when every block is in use.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(const char* data, std::size_t size);

  // Digest of everything passed to update(); call once.
  Result<std::string> hex();

 private:
  static constexpr std::size_t blockSize = 256 * 1024;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  Block* takeFree();
  void submit();
  void stop();
  void run();

  Block blocks_[4];
  Block* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block*> free_, full_;
  bool done_ = false;
  bool inline_ = false;  // no thread could be started: hash in update()
  Sha256 digest_;        // touched by the worker only, until it has been joined
  std::thread worker_;
};

// SHA-256 of the file at path as 64 lower-case hex characters, or the open or
// read error.
Result<std::string> computeSHA256(const std::string& path);

}  // namespace tavix::download
