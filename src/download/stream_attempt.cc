#include "download/stream_attempt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/text.h"
#include "download/destination.h"
#include "download/meter.h"
#include "download/progress_record.h"
#include "download/sha256.h"
#include "hub/rate_limit.h"

namespace tavix::download {

namespace {

// Receives the one answer: opens the destination when the final response
// arrives, writes and hashes each chunk as delivered, and redraws progress.
class StreamSink final : public hub::BodySink {
 public:
  // With verify off no digest is computed: nothing would compare it.
  StreamSink(const DownloadContext& context, const FileJob& file, const QuantProgress& quant, bool verify)
      : context_(context), file_(file), meter_(context, file.path, quant) {
    if (verify) digest_ = std::make_unique<BackgroundSha256>();
  }
  ~StreamSink() override { closeFile(); }

  bool onHead(const hub::ResponseHead& head) override {
    headSeen_ = true;
    if (head.status != 200) {
      if (hub::asksToWait(head.status, head.headers))
        hubWait_ = hub::serverWait(head.headers, std::chrono::system_clock::now());
      headError_ = fmt::format("HF server returned status: {}", head.statusText);
      return false;
    }
    // The partial file of an earlier attempt in pieces is overwritten now:
    // its record must not outlive it.
    ::unlink(recordPath(file_.dest).c_str());
    auto opened = openDestination(file_.dest, O_TRUNC);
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
    // Nothing is written past what the file is known to hold: the listed
    // size, or else the length of an answer the client did not decode.
    cap_ = file_.size > 0 ? file_.size : announced_;
    meter_.start(expected_, 0);
    return !checkCancel();
  }

  bool onData(const char* data, std::size_t size) override {
    if (size > 0) {
      std::size_t keep = size;
      bool overflow = false;
      if (cap_ >= 0 && written_ + static_cast<std::int64_t>(size) > cap_) {
        keep = static_cast<std::size_t>(cap_ - written_);
        overflow = true;
      }
      auto [count, error] = writeAll(fd_.get(), data, keep);
      if (count > 0) {
        if (digest_) digest_->update(data, count);
        written_ += static_cast<std::int64_t>(count);
        meter_.update(written_);
      }
      if (error != 0) {
        writeFailed_ = true;
        outOfSpace_ = isOutOfSpace(error);
        loopError_ = sysError("write", file_.dest, error).message;
        return false;
      }
      if (overflow) {
        overflowed_ = true;
        loopError_ = fmt::format("server sent more than {} bytes", cap_);
        return false;
      }
    }
    return !checkCancel();
  }

  // Polled while the request waits for headers or bytes, so that a cancel
  // never waits for the server.
  bool keepGoing() override { return !checkCancel(); }

  // Closes the destination; a failed close may mean lost data, so it counts as
  // a write error when nothing else went wrong.
  void closeFile() {
    // On disk before it can be renamed to its final name, so a power cut
    // never leaves that name on missing bytes.
    if (fd_ && !writeFailed_ && !cancelled_ && ::fsync(fd_.get()) != 0) {
      writeFailed_ = true;
      if (loopError_.empty()) loopError_ = sysError("sync", file_.dest, errno).message;
    }
    if (int error = fd_.close(); error != 0 && !writeFailed_) {
      writeFailed_ = true;
      if (loopError_.empty()) loopError_ = sysError("close", file_.dest, error).message;
    }
  }

  bool headSeen() const { return headSeen_; }
  bool opened() const { return meter_.started(); }
  bool cancelled() const { return cancelled_; }
  const std::string& headError() const { return headError_; }
  std::optional<std::chrono::seconds> hubWait() const { return hubWait_; }
  const std::string& loopError() const { return loopError_; }
  std::int64_t written() const { return written_; }
  std::int64_t announced() const { return announced_; }
  bool outOfSpace() const { return outOfSpace_; }
  bool overflowed() const { return overflowed_; }

  // Digest of the destination's content. After a failed write the bytes
  // handed to the file system may not all be there, so the file is read back.
  Result<std::string> fileDigest() {
    if (writeFailed_ || !digest_) return computeSHA256(file_.dest);
    return digest_->hex();
  }

 private:
  bool checkCancel() {
    if (context_.cancel.requested()) cancelled_ = true;
    return cancelled_;
  }

  const DownloadContext& context_;
  const FileJob& file_;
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
  std::int64_t cap_ = -1;
  bool outOfSpace_ = false;
  bool overflowed_ = false;
  std::int64_t written_ = 0;
  std::unique_ptr<BackgroundSha256> digest_;
};

// Why a transfer that ended without a read error is still not the whole file:
// it wrote fewer bytes than the response announced, or than the listing or
// the size probe said the file holds. Empty when nothing is missing.
std::string incompleteReason(std::int64_t written, std::int64_t announced, std::int64_t knownSize) {
  const std::int64_t wanted = std::max(announced, knownSize);
  if (wanted > 0 && written < wanted) return fmt::format("incomplete download: got {} of {} bytes", written, wanted);
  return "";
}

class StreamAttempt final : public Attempt {
 public:
  StreamAttempt(const DownloadContext& context, const FileJob& file, const QuantProgress& quant)
      : context_(context), file_(file), quant_(quant) {}

  AttemptOutcome run() override {
    using Next = AttemptOutcome::Next;
    const bool verify = !file_.digest.empty();
    StreamSink sink(context_, file_, quant_, verify);
    auto exchange = context_.transfers.stream(file_.request, sink);
    if (!exchange.ok() && exchange.error().kind == hub::FailureKind::BadRequest && !sink.headSeen()) {
      return {Next::Stop, exchange.error().message};
    }
    sink.closeFile();
    if (sink.cancelled()) return {Next::Stop, "download cancelled"};

    if (!sink.opened()) {
      std::string error = !sink.headError().empty() ? sink.headError()
                          : !exchange.ok()          ? exchange.error().message
                                                    : "no response from server";
      return {Next::Retry, error, 0, sink.hubWait()};
    }

    // A full disk does not get better by fetching again: stop, and keep what
    // was written.
    if (sink.outOfSpace()) return {Next::Stop, sink.loopError()};

    // A write error outranks the read error of the same pass.
    std::string error = sink.loopError();
    if (error.empty() && !exchange.ok()) error = exchange.error().message;
    bool incomplete = false;
    if (error.empty()) {
      error = incompleteReason(sink.written(), sink.announced(), file_.size);
      incomplete = !error.empty();
    }

    // A server that sent more than the file sent bytes that are not the
    // file's: none of them stays, or a later run would take a file of the
    // right size for the model.
    if (sink.overflowed()) ::unlink(file_.dest.c_str());

    // An empty answer that ended well is checked too: it stands for the file
    // only when the digest is the one of no bytes. One that broke off before
    // its first byte keeps its own reason.
    if (verify && !incomplete && !sink.overflowed() && (sink.written() > 0 || error.empty())) {
      auto digest = sink.fileDigest();
      if (!digest.ok() || *digest != file_.digest) {
        ::unlink(file_.dest.c_str());
        error = "hash mismatch or computation error";
      }
    }
    if (!error.empty()) return {Next::Retry, error, 0, sink.hubWait()};
    return {Next::Done, "", sink.written()};
  }

 private:
  const DownloadContext& context_;
  const FileJob& file_;
  const QuantProgress& quant_;
};

}  // namespace

std::unique_ptr<Attempt> makeStreamAttempt(const DownloadContext& context, const FileJob& file,
                                           const QuantProgress& quant) {
  return std::make_unique<StreamAttempt>(context, file, quant);
}

}  // namespace tavix::download
