#include "download/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/path_safety.h"
#include "common/paths.h"
#include "common/text.h"
#include "console/progress.h"
#include "download/destination.h"
#include "download/meter.h"
#include "download/segmented.h"
#include "download/sha256.h"
#include "hub/rate_limit.h"

namespace tavix::download {

namespace {

constexpr int maxAttempts = 3;

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::steady_clock::duration duration) override { std::this_thread::sleep_for(duration); }
};

// One attempt's receiver: opens the destination when the final response
// arrives, writes and hashes each chunk as delivered, and redraws progress.
class FileSink final : public hub::BodySink {
 public:
  // With verify off no digest is computed: nothing would compare it.
  FileSink(const DownloadContext& context, const std::string& path, const std::string& dest, const QuantProgress& quant,
           bool verify)
      : context_(context), dest_(dest), meter_(context, path, quant) {
    if (verify) digest_ = std::make_unique<BackgroundSha256>();
  }
  ~FileSink() override { closeFile(); }

  bool onHead(const hub::ResponseHead& head) override {
    headSeen_ = true;
    if (head.status != 200) {
      if (hub::asksToWait(head.status, head.headers))
        hubWait_ = hub::serverWait(head.headers, std::chrono::system_clock::now());
      headError_ = fmt::format("HF server returned status: {}", head.statusText);
      return false;
    }
    auto opened = openDestination(dest_, O_TRUNC);
    if (!opened) {
      headError_ = opened.error().message;
      return false;
    }
    fd_ = std::move(*opened);
    std::int64_t length = 0;
    if (auto value = hub::headerValue(head.headers, "Content-Length"); value && parseInt64(*value, length)) {
      expected_ = length;
      announced_ = length;
    }
    meter_.start(expected_, 0);
    return !checkCancel();
  }

  bool onData(const char* data, std::size_t size) override {
    if (size > 0) {
      auto [count, error] = writeAll(fd_.get(), data, size);
      if (count > 0) {
        if (digest_) digest_->update(data, count);
        written_ += static_cast<std::int64_t>(count);
        meter_.update(written_);
      }
      if (error != 0) {
        writeFailed_ = true;
        outOfSpace_ = isOutOfSpace(error);
        loopError_ = sysError("write", dest_, error).message;
        return false;
      }
    }
    return !checkCancel();
  }

  // Closes the destination; a failed close may mean lost data, so it counts as
  // a write error when nothing else went wrong.
  void closeFile() {
    // On disk before it can be renamed to its final name, so a power cut
    // never leaves that name on missing bytes.
    if (fd_ && !writeFailed_ && !cancelled_ && ::fsync(fd_.get()) != 0) {
      writeFailed_ = true;
      if (loopError_.empty()) loopError_ = sysError("sync", dest_, errno).message;
    }
    if (int error = fd_.close(); error != 0 && !writeFailed_) {
      writeFailed_ = true;
      if (loopError_.empty()) loopError_ = sysError("close", dest_, error).message;
    }
  }

  bool headSeen() const { return headSeen_; }
  bool opened() const { return meter_.started(); }
  bool cancelled() const { return cancelled_; }
  bool writeFailed() const { return writeFailed_; }
  const std::string& headError() const { return headError_; }
  // How long the hub asked to wait before the next attempt, if it did.
  std::optional<std::chrono::seconds> hubWait() const { return hubWait_; }
  const std::string& loopError() const { return loopError_; }
  std::int64_t written() const { return written_; }
  // The length the response announced; -1 when it announced none.
  std::int64_t announced() const { return announced_; }
  bool outOfSpace() const { return outOfSpace_; }

  // Digest of the destination's content. After a failed write the bytes
  // handed to the file system may not all be there, so the file is read back.
  Result<std::string> fileDigest() {
    if (writeFailed_ || !digest_) return computeSHA256(dest_);
    return digest_->hex();
  }

 private:
  bool checkCancel() {
    if (context_.cancel.requested()) cancelled_ = true;
    return cancelled_;
  }

  const DownloadContext& context_;
  const std::string& dest_;
  ProgressMeter meter_;

  UniqueFd fd_;
  bool headSeen_ = false;
  bool cancelled_ = false;
  bool writeFailed_ = false;
  std::string headError_;
  std::string loopError_;
  std::optional<std::chrono::seconds> hubWait_;

  std::int64_t expected_ = 0;
  std::int64_t announced_ = -1;
  bool outOfSpace_ = false;
  std::int64_t written_ = 0;
  std::unique_ptr<BackgroundSha256> digest_;
};

// Why a transfer that ended without a read error is still not the whole file:
// it wrote fewer bytes than the response announced, or than the listing or
// the size probe said the file holds. Empty when nothing is missing. More
// bytes than the probe said are fine: the probe may be stale.
std::string incompleteReason(std::int64_t written, std::int64_t announced, std::int64_t knownSize) {
  const std::int64_t wanted = std::max(announced, knownSize);
  if (wanted > 0 && written < wanted) return fmt::format("incomplete download: got {} of {} bytes", written, wanted);
  return "";
}

}  // namespace

bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Result<std::int64_t> downloadFileDirect(const DownloadContext& context, const std::string& repoID,
                                        const std::string& path, const std::string& downloadDir,
                                        const std::string& expectedDigest, std::int64_t knownSize,
                                        const QuantProgress& quant) {
  if (auto safe = sanitizeRemotePath(path); !safe) {
    return errorf("refusing to download unsafe file name {}: {}", quote(path), safe.error().message);
  }
  const std::string dest = joinPath(downloadDir, path);
  if (!pathWithinDir(downloadDir, dest)) {
    return errorf("refusing to download {}: destination {} escapes download directory", quote(path), quote(dest));
  }
  const hub::Request request = context.hub.request(hub::Method::Get, context.hub.resolveURL(repoID, path));
  const bool verify = !expectedDigest.empty();
  const bool large = knownSize >= context.largeFrom;

  std::string lastError;
  std::optional<std::chrono::seconds> hubWait;  // what the last answer asked for
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    if (attempt > 0 && hubWait) {
      // A rate limit: the hub says when it will answer again.
      printFlushed(fmt::format("\nRetry {}/{} for {}... (the hub asked to wait {}s)", attempt, maxAttempts, path,
                               hubWait->count()));
      context.clock.sleep(*hubWait);
    } else if (attempt > 0) {
      // Back off a little longer each time so a brief hub or CDN hiccup passes.
      printFlushed(fmt::format("\nRetry {}/{} for {}... (waiting {}s)", attempt, maxAttempts, path, attempt));
      context.clock.sleep(std::chrono::seconds(attempt));
    }

    if (large) {
      const LargeFile file{path, dest, request, expectedDigest, knownSize};
      AttemptOutcome outcome = segmentedAttempt(context, file, quant);
      if (outcome.next == AttemptOutcome::Next::Done) return outcome.written;
      if (outcome.next == AttemptOutcome::Next::Stop) return Error{outcome.error};
      hubWait = outcome.hubWait;
      lastError = std::move(outcome.error);
      continue;
    }

    FileSink sink(context, path, dest, quant, verify);
    auto exchange = context.transfers.stream(request, sink);
    if (!exchange.ok() && exchange.error().kind == hub::FailureKind::BadRequest && !sink.headSeen()) {
      return Error{exchange.error().message};
    }
    sink.closeFile();
    if (sink.cancelled()) return Error{"download cancelled"};
    hubWait = sink.hubWait();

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

    // A full disk does not get better by fetching again: stop, and keep what
    // was written.
    if (sink.outOfSpace()) return Error{sink.loopError()};

    // A write error outranks the read error of the same pass.
    std::string attemptError = sink.loopError();
    if (attemptError.empty() && !exchange.ok()) attemptError = exchange.error().message;
    bool incomplete = false;
    if (attemptError.empty()) {
      attemptError = incompleteReason(sink.written(), sink.announced(), knownSize);
      incomplete = !attemptError.empty();
    }

    if (verify && sink.written() > 0 && !incomplete) {
      auto digest = sink.fileDigest();
      if (!digest.ok() || *digest != expectedDigest) {
        ::unlink(dest.c_str());
        attemptError = "hash mismatch or computation error";
      }
    }
    if (attemptError.empty()) return sink.written();
    lastError = std::move(attemptError);
  }
  return errorf("download failed after {} retries: {}", maxAttempts, lastError);
}

}  // namespace tavix::download
