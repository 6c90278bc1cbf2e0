#include "download/transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analysis/format.h"
#include "cli/records.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/path_safety.h"
#include "hub/hub.h"

namespace tavix::download {

namespace {

constexpr int maxAttempts = 3;
constexpr double bytesPerMB = 1048576.0;
constexpr double bytesPerGB = 1e9;
// Large reads keep the digest of a 50 GB file close to the disk's speed.
constexpr std::size_t hashReadSize = 1 << 20;

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::steady_clock::duration duration) override {
    std::this_thread::sleep_for(duration);
  }
};

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void printFlushed(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Streaming SHA-256 through OpenSSL, which uses the CPU's SHA instructions.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t size) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
  }

  // Lower-case hex digest; fails only when OpenSSL itself failed.
  Result<std::string> hex() {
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

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// SHA-256 on a second thread: the bytes are copied into a few small blocks
// that the hasher works through while the next ones arrive, so verifying a
// download costs about nothing on top of the transfer on a multi-core machine.
// Memory stays bounded: the receiver waits when every block is in use.
class BackgroundSha256 {
 public:
  BackgroundSha256() {
    for (auto& block : blocks_) {
      block.data = std::make_unique<char[]>(blockSize);
      free_.push_back(&block);
    }
    worker_ = std::thread([this] { run(); });
  }
  ~BackgroundSha256() { stop(); }
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(const char* data, std::size_t size) {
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

  // Digest of everything passed to update(); call once.
  Result<std::string> hex() {
    if (current_ && current_->size > 0) submit();
    stop();
    return digest_.hex();
  }

 private:
  static constexpr std::size_t blockSize = 256 * 1024;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  Block* takeFree() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    Block* block = free_.front();
    free_.pop_front();
    return block;
  }

  void submit() {
    {
      std::lock_guard lock(mutex_);
      full_.push_back(current_);
    }
    current_ = nullptr;
    changed_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void run() {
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

  Block blocks_[4];
  Block* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block*> free_, full_;
  bool done_ = false;
  Sha256 digest_;  // touched by the worker only, until it has been joined
  std::thread worker_;
};

// Writes all of data unless the file system refuses part way; returns the
// bytes written and the errno of the failure (0 when all were written).
std::pair<std::size_t, int> writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (n == 0) return {done, EIO};
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

// One attempt's receiver: opens the destination when the final response
// arrives, writes and hashes each chunk as delivered, and redraws progress.
class FileSink final : public hub::BodySink {
 public:
  // With verify off no digest is computed: nothing would compare it.
  FileSink(const std::string& path, const std::string& dest, std::int64_t quantTotal, Clock& clock,
           bool verify)
      : path_(path), dest_(dest), quantTotal_(quantTotal), clock_(clock) {
    if (verify) digest_ = std::make_unique<BackgroundSha256>();
  }
  ~FileSink() override { closeFile(); }

  bool onHead(const hub::ResponseHead& head) override {
    headSeen_ = true;
    if (head.status != 200) {
      headError_ = fmt::format("HF server returned status: {}", head.statusText);
      return false;
    }
    if (auto made = makeDirs(dirName(dest_)); !made) {
      headError_ = made.error().message;
      return false;
    }
    struct stat st;
    if (::lstat(dest_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      headError_ = fmt::format("refusing to write through symlink: {}", dest_);
      return false;
    }
    // O_NOFOLLOW closes the gap between the check above and the open.
    fd_ = ::open(dest_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      headError_ = sysError("open", dest_, errno).message;
      return false;
    }
    std::int64_t length = 0;
    if (auto value = hub::headerValue(head.headers, "Content-Length"); value && parseInt64(*value, length)) {
      expected_ = length;
    }
    lastUpdate_ = clock_.now();
    fileStart_ = lastUpdate_;
    return !checkCancel();
  }

  bool onData(const char* data, std::size_t size) override {
    if (size > 0) {
      auto [count, error] = writeAll(fd_, data, size);
      if (count > 0) {
        if (digest_) digest_->update(data, count);
        written_ += static_cast<std::int64_t>(count);
        auto now = clock_.now();
        if (now - lastUpdate_ > progressInterval) showProgress(now);
      }
      if (error != 0) {
        writeFailed_ = true;
        loopError_ = sysError("write", dest_, error).message;
        return false;
      }
    }
    return !checkCancel();
  }

  // Closes the destination; a failed close may mean lost data, so it counts as
  // a write error when nothing else went wrong.
  void closeFile() {
    if (fd_ < 0) return;
    if (::close(fd_) != 0 && !writeFailed_) {
      writeFailed_ = true;
      if (loopError_.empty()) loopError_ = sysError("close", dest_, errno).message;
    }
    fd_ = -1;
  }

  bool headSeen() const { return headSeen_; }
  bool opened() const { return fileStart_.has_value(); }
  bool cancelled() const { return cancelled_; }
  bool writeFailed() const { return writeFailed_; }
  const std::string& headError() const { return headError_; }
  const std::string& loopError() const { return loopError_; }
  std::int64_t written() const { return written_; }

  // Digest of the destination's content. After a failed write the bytes
  // handed to the file system may not all be there, so the file is read back.
  Result<std::string> fileDigest() {
    if (writeFailed_ || !digest_) return computeSHA256(dest_);
    return digest_->hex();
  }

 private:
  bool checkCancel() {
    if (cancelRequested.load() != 0) cancelled_ = true;
    return cancelled_;
  }

  void showProgress(std::chrono::steady_clock::time_point now) {
    double fileElapsed = seconds(now - *fileStart_);
    double quantElapsed = seconds(now - overallStart);
    if (fileElapsed > 0) {
      double interval = seconds(now - lastUpdate_);
      if (interval > 0) {
        double momentary = static_cast<double>(written_ - bytesAtLastUpdate_) / (interval * bytesPerMB);
        speed_ = speed_ == 0 ? momentary : 0.05 * momentary + 0.95 * speed_;
      }
      double bytesPerSecond = (1024 * speed_) * 1024;
      std::string fileETA = "---";
      if (speed_ > 0 && expected_ > 0) {
        fileETA = formatDuration(static_cast<double>(expected_ - written_) / bytesPerSecond);
      }
      std::int64_t done = overallDownloaded + written_;
      std::string totalETA = "---";
      if (quantElapsed > 0 && speed_ > 0 && quantTotal_ > 0) {
        totalETA = formatDuration(static_cast<double>(quantTotal_ - done) / bytesPerSecond);
      }
      // An unknown quant size (every probe failed) has no meaningful share.
      double overallPercent =
          quantTotal_ > 0 ? static_cast<double>(done) / static_cast<double>(quantTotal_) * 100 : 0.0;
      double filePercent =
          expected_ > 0 ? static_cast<double>(written_) / static_cast<double>(expected_) * 100 : 0.0;
      if (debugMode) {
        printFlushed(fmt::format(
            "\rDownloading {}... [Overall: {:5.1f}% | File: {:5.1f}%] {:7.2f} MB/s (File ETA: {} | Total ETA: {})",
            path_, overallPercent, filePercent, speed_, fileETA, totalETA));
      } else {
        printFlushed(fmt::format("\rOverall: {:5.1f}% ({:7.2f} GB / {:7.2f} GB) | Speed: {:7.2f} MB/s | ETA: {}",
                                 overallPercent, static_cast<double>(done) / bytesPerGB,
                                 static_cast<double>(quantTotal_) / bytesPerGB, speed_, totalETA));
      }
    }
    lastUpdate_ = now;
    bytesAtLastUpdate_ = written_;
  }

  const std::string& path_;
  const std::string& dest_;
  const std::int64_t quantTotal_;
  Clock& clock_;

  int fd_ = -1;
  bool headSeen_ = false;
  bool cancelled_ = false;
  bool writeFailed_ = false;
  std::string headError_;
  std::string loopError_;

  std::int64_t expected_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fileStart_;
  std::chrono::steady_clock::time_point lastUpdate_;
  std::int64_t written_ = 0;
  std::int64_t bytesAtLastUpdate_ = 0;
  double speed_ = 0;
  std::unique_ptr<BackgroundSha256> digest_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Result<std::int64_t> downloadFileDirect(hub::HttpClient& client, const std::string& repoID,
                                        const std::string& path, const std::string& downloadDir,
                                        std::int64_t quantTotal, Clock& clock) {
  if (auto safe = sanitizeRemotePath(path); !safe) {
    return errorf("refusing to download unsafe file name {}: {}", quote(path), safe.error().message);
  }
  const std::string dest = joinPath(downloadDir, path);
  if (!pathWithinDir(downloadDir, dest)) {
    return errorf("refusing to download {}: destination {} escapes download directory", quote(path),
                  quote(dest));
  }
  hub::Request request;
  request.method = hub::Method::Get;
  request.url = hub::resolveURL(repoID, path);
  request.headers = hub::authHeaders(hfToken);

  std::string lastError;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    if (attempt > 0) {
      // Back off a little longer each time so a brief hub or CDN hiccup passes.
      printFlushed(fmt::format("\nRetry {}/{} for {}... (waiting {}s)", attempt, maxAttempts, path, attempt));
      clock.sleep(std::chrono::seconds(attempt));
    }

    auto expected = fileHashes.find(path);
    FileSink sink(path, dest, quantTotal, clock, expected != fileHashes.end());
    auto exchange = client.stream(request, sink);
    if (!exchange.ok() && exchange.error().kind == hub::FailureKind::BadRequest && !sink.headSeen()) {
      return Error{exchange.error().message};
    }
    sink.closeFile();
    if (sink.cancelled()) return Error{"download cancelled"};

    if (!sink.opened()) {
      if (!sink.headError().empty()) {
        lastError = sink.headError();
      } else if (!exchange.ok()) {
        lastError = exchange.error().message;
      } else {
        lastError = "no response from server";
      }
      continue;
    }

    // A write error outranks the read error of the same pass.
    std::string attemptError = sink.loopError();
    if (attemptError.empty() && !exchange.ok()) attemptError = exchange.error().message;

    if (expected != fileHashes.end() && sink.written() > 0) {
      auto digest = sink.fileDigest();
      if (!digest.ok() || *digest != expected->second) {
        ::unlink(dest.c_str());
        attemptError = "hash mismatch or computation error";
      }
    }
    if (attemptError.empty()) return sink.written();
    lastError = std::move(attemptError);
  }
  return errorf("download failed after {} retries: {}", maxAttempts, lastError);
}

Result<std::int64_t> downloadFileDirect(const std::string& repoID, const std::string& path,
                                        const std::string& downloadDir, std::int64_t quantTotal) {
  return downloadFileDirect(hub::downloadClient(), repoID, path, downloadDir, quantTotal);
}

Result<std::string> computeSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buffer = std::make_unique_for_overwrite<char[]>(hashReadSize);
  Sha256 digest;
  while (true) {
    ssize_t n = ::read(fd, buffer.get(), hashReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

}  // namespace tavix::download
