#include "download/prefix_hasher.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"

namespace tavix::download {

namespace {

// Read back in steps of this size, small enough to be likely still in the
// CPU's cache when the digest reads it. Reading 2 GiB from the page cache and
// hashing it took 1.7 s of CPU in 64 KiB steps, 2.4 s in 1 MiB ones.
constexpr std::size_t hashStep = 64 * 1024;

}  // namespace

PrefixHasher::PrefixHasher(int fd) : fd_(fd), sha_(std::make_unique<Sha256>()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Short of memory for a thread: finish() reads the file back.
  }
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefixHasher::advance(std::int64_t prefix) {
  {
    std::lock_guard lock(mutex_);
    if (prefix <= prefix_) return;
    prefix_ = prefix;
  }
  changed_.notify_all();
}

void PrefixHasher::restart() {
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    prefix_ = 0;
  }
  changed_.notify_all();
}

void PrefixHasher::complete(std::int64_t size) {
  {
    std::lock_guard lock(mutex_);
    until_ = size;
  }
  changed_.notify_all();
}

bool PrefixHasher::waitHashed(std::int64_t at, std::chrono::milliseconds timeout) {
  // Without a thread nothing hashes until digest() reads the file back:
  // there is nothing to wait for.
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return hashed_ >= at || readError_ != 0; });
}

Result<std::string> PrefixHasher::digest(const std::string& path) {
  if (thread_.joinable()) thread_.join();
  const std::int64_t size = until_;
  // Without a thread the file is read back here.
  if (readError_ == 0 && hashed_ < size) {
    const int epoch = epoch_;
    std::int64_t at = hashed_;
    hashRange(at, size, epoch);
  }
  if (readError_ != 0) return sysError("read", path, readError_);
  return sha_->hex();
}

bool PrefixHasher::hashRange(std::int64_t& at, std::int64_t until, int epoch) {
  std::vector<char> buffer(hashStep);
  while (at < until) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(until - at, hashStep));
    ssize_t n = preadSome(fd_, buffer.data(), want, static_cast<off_t>(at));
    if (n <= 0) {
      {
        std::lock_guard lock(mutex_);
        readError_ = n < 0 ? errno : EIO;
      }
      changed_.notify_all();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      // Rewritten meanwhile, or the attempt ends: a resumed prefix can be
      // gigabytes long, so look between blocks.
      if (epoch_ != epoch || (quit_ && until_ < 0)) return false;
    }
    sha_->update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
    {
      std::lock_guard lock(mutex_);
      hashed_ = at;
    }
    changed_.notify_all();
  }
  return true;
}

void PrefixHasher::run() {
  try {
    hashLoop();
  } catch (const std::exception&) {
    // Out of memory for the read buffer: the digest cannot be had.
    {
      std::lock_guard lock(mutex_);
      readError_ = ENOMEM;
    }
    changed_.notify_all();
  }
}

void PrefixHasher::hashLoop() {
  std::int64_t at = 0;
  int epoch = 0;
  for (;;) {
    std::int64_t until = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || epoch_ != epoch || until_ >= 0 || prefix_ > at; });
      if (epoch_ != epoch) {
        // The file is being written again from its first byte.
        epoch = epoch_;
        sha_ = std::make_unique<Sha256>();
        at = hashed_ = 0;
        continue;
      }
      if (quit_ && until_ < 0) return;
      if (until_ >= 0 && at >= until_) return;
      until = until_ >= 0 ? until_ : prefix_;
    }
    if (!hashRange(at, until, epoch)) {
      std::lock_guard lock(mutex_);
      if (readError_ != 0 || quit_) return;
    }
  }
}

}  // namespace tavix::download
