#include "download/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/fs.h"

namespace tavix::download {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const char* data, std::size_t size) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
}

Result<std::string> Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return Error{"SHA-256 computation failed"};
  ok_ = false;
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return text;
}

BackgroundSha256::BackgroundSha256() {
  for (auto& block : blocks_) {
    block.data = std::make_unique<char[]>(blockSize);
    free_.push_back(&block);
  }
  worker_ = std::thread([this] { run(); });
}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::update(const char* data, std::size_t size) {
  while (size > 0) {
    if (!current_) current_ = takeFree();
    std::size_t n = std::min(size, blockSize - current_->size);
    std::memcpy(current_->data.get() + current_->size, data, n);
    current_->size += n;
    data += n;
    size -= n;
    if (current_->size == blockSize) submit();
  }
}

Result<std::string> BackgroundSha256::hex() {
  if (current_ && current_->size > 0) submit();
  stop();
  return digest_.hex();
}

BackgroundSha256::Block* BackgroundSha256::takeFree() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !free_.empty(); });
  Block* block = free_.front();
  free_.pop_front();
  return block;
}

void BackgroundSha256::submit() {
  {
    std::lock_guard lock(mutex_);
    full_.push_back(current_);
  }
  current_ = nullptr;
  changed_.notify_all();
}

void BackgroundSha256::stop() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundSha256::run() {
  for (;;) {
    Block* block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !full_.empty() || done_; });
      if (full_.empty()) return;
      block = full_.front();
      full_.pop_front();
    }
    digest_.update(block->data.get(), block->size);
    block->size = 0;
    {
      std::lock_guard lock(mutex_);
      free_.push_back(block);
    }
    changed_.notify_all();
  }
}

PrefixHasher::PrefixHasher(int fd) : fd_(fd) {
  worker_ = std::thread([this] { run(); });
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PrefixHasher::advance(std::int64_t complete) {
  {
    std::lock_guard lock(mutex_);
    complete_ = std::max(complete_, complete);
  }
  changed_.notify_all();
}

bool PrefixHasher::waitHashed(std::int64_t at, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return hashed_ >= at || readError_ != 0; });
}

Result<std::string> PrefixHasher::finish(std::int64_t size, const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    complete_ = size;
    ending_ = true;
  }
  changed_.notify_all();
  worker_.join();
  if (readError_ != 0) return sysError("read", path, readError_);
  return digest_.hex();
}

void PrefixHasher::run() {
  auto buffer = std::make_unique_for_overwrite<char[]>(step);
  std::int64_t at = 0;
  for (;;) {
    std::int64_t until = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || ending_ || complete_ > at; });
      if (quit_ || (ending_ && at >= complete_)) return;
      until = complete_;
    }
    while (at < until) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(until - at, step));
      const ssize_t n = preadSome(fd_, buffer.get(), want, static_cast<off_t>(at));
      if (n <= 0) {
        {
          std::lock_guard lock(mutex_);
          readError_ = n < 0 ? errno : EIO;
        }
        changed_.notify_all();
        return;
      }
      digest_.update(buffer.get(), static_cast<std::size_t>(n));
      at += n;
      {
        std::lock_guard lock(mutex_);
        if (quit_) return;  // the file can be gigabytes long
        hashed_ = at;
      }
      changed_.notify_all();
    }
  }
}

Result<std::string> computeSHA256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 digest;
  Status read = forEachChunk(fd.get(), path, [&](std::string_view chunk) -> Status {
    digest.update(chunk.data(), chunk.size());
    return {};
  });
  if (!read) return read.error();
  return digest.hex();
}

}  // namespace tavix::download
