#include "download/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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
  // Short of memory for a thread, the bytes are hashed as they arrive.
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    inline_ = true;
  }
}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::update(const char* data, std::size_t size) {
  if (inline_) {
    digest_.update(data, size);
    return;
  }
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
  if (!inline_ && current_ && current_->size > 0) submit();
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
