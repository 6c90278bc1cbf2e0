#include "download/prefix_hasher.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"

namespace tavix::download {

namespace {

// Read back in steps of this size, small enough to be likely still in the
// CPU's cache when the digest reads it. Reading 2 GiB from the page cache and
// hashing it took 1.7 s of CPU in 64 KiB steps, 2.4 s in 1 MiB ones.
constexpr std::size_t readStep = 64 * 1024;

}  // namespace

PrefixHasher::PrefixHasher(int fd) : fd_(fd), sha_(std::make_unique<Sha256>()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Short of memory for a thread: the caller's thread hashes.
  }
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mutex_);
    quit_ = abandoned_ = true;
    jobs_.clear();  // what is left is not wanted any more
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PrefixHasher::offer(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (!thread_.joinable()) {
    // Hashed here, in order, as long as nothing was left for reading back.
    if (hashed_ != handed_) return false;
    sha_->update(data, size);
    handed_ += static_cast<std::int64_t>(size);
    hashed_ = handed_;
    return true;
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (readError_ != 0) return false;
    // Small chunks join the block at the queue's end while the thread has not
    // taken it yet.
    if (!jobs_.empty()) {
      Job& last = jobs_.back();
      if (last.data && last.epoch == epoch_ && last.end == handed_ &&
          last.end - last.start + static_cast<std::int64_t>(size) <= static_cast<std::int64_t>(blockSize)) {
        std::memcpy(last.data.get() + (last.end - last.start), data, size);
        last.end += static_cast<std::int64_t>(size);
        handed_ = last.end;
        return true;
      }
    }
    if (blocksInUse_ >= maxBlocks || size > blockSize) return false;
    // The thread waits only for an empty queue.
    wake = jobs_.empty();
    Job job;
    job.epoch = epoch_;
    job.data.reset(new char[blockSize]);
    std::memcpy(job.data.get(), data, size);
    job.start = handed_;
    job.end = handed_ + static_cast<std::int64_t>(size);
    jobs_.push_back(std::move(job));
    ++blocksInUse_;
    handed_ += static_cast<std::int64_t>(size);
  }
  if (wake) changed_.notify_all();
  return true;
}

void PrefixHasher::advance(std::int64_t prefix) {
  if (prefix <= handed_) return;
  if (!thread_.joinable()) {
    handed_ = prefix;  // read back in digest()
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Job job;
    job.epoch = epoch_;
    job.start = handed_;
    job.end = prefix;
    jobs_.push_back(std::move(job));
    handed_ = prefix;
  }
  changed_.notify_all();
}

void PrefixHasher::restart() {
  ++epoch_;
  handed_ = 0;
  if (!thread_.joinable()) {
    sha_ = std::make_unique<Sha256>();
    hashed_ = 0;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    currentEpoch_ = epoch_;
    for (const Job& job : jobs_) blocksInUse_ -= job.data ? 1 : 0;
    jobs_.clear();
    hashed_ = 0;
    readError_ = 0;
  }
  changed_.notify_all();
}

bool PrefixHasher::waitHashed(std::chrono::milliseconds timeout) {
  // Without a thread nothing is waiting to be hashed: digest() reads back.
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return hashed_ >= handed_ || readError_ != 0; });
}

Result<std::string> PrefixHasher::digest(std::int64_t size, const std::string& path) {
  advance(size);
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;  // the thread ends once every job is done
    }
    changed_.notify_all();
    thread_.join();
  } else if (hashed_ < size && !readBack(hashed_, size, epoch_)) {
    // Read back here, without a thread; readError_ says why it failed.
  } else {
    hashed_ = size;
  }
  if (readError_ == ENOMEM) return Error{"out of memory"};
  if (readError_ != 0) return sysError("read", path, readError_);
  if (hashed_ < size) return sysError("read", path, EIO);
  return sha_->hex();
}

bool PrefixHasher::readBack(std::int64_t from, std::int64_t to, int epoch) {
  std::vector<char> buffer(readStep);
  for (std::int64_t at = from; at < to;) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, readStep));
    ssize_t n = preadSome(fd_, buffer.data(), want, static_cast<off_t>(at));
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      if (currentEpoch_ == epoch || !thread_.joinable()) readError_ = n < 0 ? errno : EIO;
      return false;
    }
    if (thread_.joinable()) {
      // Rewritten meanwhile, or the attempt ends: a resumed prefix can be
      // gigabytes long, so look between blocks.
      std::lock_guard lock(mutex_);
      if (currentEpoch_ != epoch || abandoned_) return false;
    }
    sha_->update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

bool PrefixHasher::hash(const Job& job) {
  if (job.data) {
    sha_->update(job.data.get(), static_cast<std::size_t>(job.end - job.start));
    return true;
  }
  return readBack(job.start, job.end, job.epoch);
}

void PrefixHasher::run() {
  int epoch = 0;  // of sha_
  for (;;) {
    Job job;
    bool fresh = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (job.epoch != currentEpoch_ || readError_ != 0) {
        blocksInUse_ -= job.data ? 1 : 0;
        continue;
      }
      fresh = job.epoch != epoch;
      epoch = job.epoch;
    }
    bool ok = false;
    try {
      if (fresh) sha_ = std::make_unique<Sha256>();
      ok = hash(job);
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(mutex_);
      if (job.epoch == currentEpoch_) readError_ = ENOMEM;
    }
    {
      std::lock_guard lock(mutex_);
      blocksInUse_ -= job.data ? 1 : 0;
      if (ok && job.epoch == currentEpoch_) hashed_ = job.end;
    }
    changed_.notify_all();
  }
}

}  // namespace tavix::download
