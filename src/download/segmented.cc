#include "download/segmented.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/destination.h"
#include "download/meter.h"
#include "download/progress_record.h"
#include "download/sha256.h"
#include "hub/rate_limit.h"

namespace tavix::download {

namespace {

constexpr int maxConnections = 16;
// Read back for hashing in steps of this size, small enough to be likely
// still in the CPU's cache when the digest reads it. Reading 2 GiB from the
// page cache and hashing it took 1.7 s of CPU in 64 KiB steps, 2.4 s in 1 MiB
// ones.
constexpr std::size_t hashStep = 64 * 1024;
// How often the record is brought up to date while bytes arrive: a process
// killed at any moment loses at most this much of its work.
constexpr auto recordInterval = std::chrono::milliseconds(500);
// How often the attempt's own thread looks at the pieces' progress.
constexpr auto tick = std::chrono::milliseconds(50);
// A signed CDN address that stops working is replaced this often per attempt.
constexpr int maxResolves = 3;

// Statuses that mean a resolved (signed) address no longer works.
bool addressExpired(long status) { return status == 401 || status == 403 || status == 410; }

// Parses "bytes A-B/TOTAL".
bool parseContentRange(const std::string& text, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
  if (!text.starts_with("bytes ")) return false;
  auto dash = text.find('-', 6);
  auto slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  return parseInt64(text.substr(6, dash - 6), first) && parseInt64(text.substr(dash + 1, slash - dash - 1), last) &&
         parseInt64(text.substr(slash + 1), total);
}

// The response's ETag when it is strong and printable; empty otherwise.
std::string strongETag(const hub::Headers& headers) {
  auto etag = hub::headerValue(headers, "ETag");
  if (!etag || etag->empty() || etag->starts_with("W/")) return "";
  for (unsigned char c : *etag)
    if (c < 0x20 || c == 0x7f) return "";
  return *etag;
}

struct Piece {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
};

class Segmented {
 public:
  Segmented(const DownloadContext& context, const LargeFile& file, const QuantProgress& quant)
      : context_(context), file_(file), meter_(context, file.path, quant) {}

  AttemptOutcome run();

 private:
  class PieceSink;

  bool open(std::string& error);
  void planPieces();
  void work();
  void fetch(Piece piece, bool viaHub, int generation);
  void fail(const std::string& message);
  void hashLoop();
  Status saveRecord();
  AttemptOutcome finish();
  void endHashing(std::int64_t until);
  void startWriteBack(const RangeSet& done);

  const DownloadContext& context_;
  const LargeFile& file_;
  ProgressMeter meter_;
  UniqueFd fd_;
  std::string identity_;  // what the record says the bytes belong to
  std::string ifRange_;   // the ETag a resumed file without a digest belongs to

  std::mutex mutex_;
  std::condition_variable changed_;
  // One write at a time: the file system serialises writes to one file
  // anyway, and connections that wait in the kernel spin on its lock.
  std::mutex writeMutex_;
  RangeSet done_;
  std::deque<Piece> queue_;
  int inFlight_ = 0;
  int running_ = 0;
  bool resolved_ = false;   // url_ is the address of the bytes
  bool resolving_ = false;  // a request to the hub is finding it
  std::string url_;
  bool sendAuth_ = true;
  int generation_ = 0;  // counts resolved addresses
  int resolves_ = 0;
  int failures_ = 0;
  std::string failure_;
  bool cancelled_ = false;
  bool outOfSpace_ = false;
  std::string stopError_;                        // a failure that ends the call: full disk, bad URL
  std::optional<std::chrono::seconds> hubWait_;  // a rate limit's wait
  std::atomic<bool> whole_{false};               // the server ignores ranges: one stream from byte 0
  bool wholeDone_ = false;
  std::int64_t wholeEnd_ = 0;
  std::atomic<bool> stop_{false};

  // The digest is computed on a thread of its own, so that neither the
  // connections nor the write-back below ever hold it up.
  std::unique_ptr<Sha256> sha_;  // touched by the hasher only, until joined
  int hashEpoch_ = 0;            // bumped when the file is rewritten from byte 0
  std::int64_t hashUntil_ = -1;  // the file's end, once every byte is there
  bool hashQuit_ = false;        // the attempt ends without a complete file
  bool readBackFailed_ = false;
  std::thread hasher_;
  RangeSet writtenBack_;  // ranges whose write-back has been started
};

// Receives one piece: checks that the answer is the range asked for, then
// writes each chunk at its place and marks it complete.
class Segmented::PieceSink final : public hub::BodySink {
 public:
  PieceSink(Segmented& owner, Piece piece, bool viaHub, int generation)
      : owner_(owner), piece_(piece), at_(piece.start), viaHub_(viaHub), generation_(generation) {}

  bool onHead(const hub::ResponseHead& head) override {
    Segmented& s = owner_;
    if (head.status == 206) {
      std::int64_t first = 0, last = 0, total = 0;
      auto range = hub::headerValue(head.headers, "Content-Range").value_or("");
      if (!parseContentRange(range, first, last, total) || first != piece_.start || last != piece_.end - 1 ||
          total != s.file_.size) {
        error_ = fmt::format("unexpected Content-Range {} for bytes {}-{}", quote(range), piece_.start, piece_.end - 1);
        return false;
      }
      if (viaHub_) {
        std::lock_guard lock(s.mutex_);
        s.url_ = head.url;
        s.sendAuth_ = !head.authorizationDropped;
        s.resolved_ = true;
        s.resolving_ = false;
        ++s.generation_;
        if (s.identity_.empty()) {
          if (auto etag = strongETag(head.headers); !etag.empty()) s.identity_ = "etag:" + etag;
        }
        s.changed_.notify_all();
      }
      return !s.stop_.load() && !s.whole_.load();
    }
    if (head.status == 200) {
      // The server sends the whole file whatever was asked: take it from the
      // first byte, alone, once the other connections have let go.
      std::unique_lock lock(s.mutex_);
      // Another connection got the whole body first and waits for this one
      // to let go: waiting for it in turn would hang both.
      if (s.whole_.load()) return false;
      s.whole_ = true;
      s.queue_.clear();
      s.stop_ = true;  // the others stop at their next chunk
      s.changed_.wait(lock, [&] { return s.inFlight_ == 1; });
      s.stop_ = s.cancelled_ || s.outOfSpace_;
      s.done_.clear();
      ++s.hashEpoch_;  // what was hashed so far is about to be overwritten
      s.resolving_ = false;
      if (s.identity_.starts_with("etag:") || s.identity_.empty()) {
        auto etag = strongETag(head.headers);
        s.identity_ = etag.empty() ? "" : "etag:" + etag;
      }
      whole_ = true;
      at_ = 0;
      s.changed_.notify_all();
      return !s.stop_.load();
    }
    if (addressExpired(head.status) && !viaHub_) {
      expired_ = true;
      return false;
    }
    error_ = fmt::format("HF server returned status: {}", head.statusText);
    if (hub::asksToWait(head.status, head.headers)) {
      // A rate limit: no connection asks again before the wait is over, which
      // the retry loop keeps. What is complete stays for that next attempt.
      std::lock_guard lock(s.mutex_);
      auto wait = hub::serverWait(head.headers, std::chrono::system_clock::now());
      if (wait && (!s.hubWait_ || *wait > *s.hubWait_)) s.hubWait_ = wait;
      s.failure_ = error_;
      s.stop_ = true;
      s.changed_.notify_all();
    }
    return false;
  }

  bool onData(const char* data, std::size_t size) override {
    Segmented& s = owner_;
    if (s.stop_.load() || (s.whole_.load() && !whole_)) return false;
    if (!whole_ && at_ + static_cast<std::int64_t>(size) > piece_.end) {
      error_ = "server sent more than the range asked for";
      return false;
    }
    std::unique_lock write(s.writeMutex_);
    auto [count, error] = pwriteAll(s.fd_.get(), data, size, static_cast<off_t>(at_));
    write.unlock();
    if (count > 0) {
      std::lock_guard lock(s.mutex_);
      s.done_.add(at_, at_ + static_cast<std::int64_t>(count));
      at_ += static_cast<std::int64_t>(count);
    }
    if (error != 0) {
      error_ = sysError("write", s.file_.dest, error).message;
      if (isOutOfSpace(error)) {
        std::lock_guard lock(s.mutex_);
        s.outOfSpace_ = true;
        s.stopError_ = error_;
        s.stop_ = true;
      }
      return false;
    }
    return true;
  }

  const Piece& piece() const { return piece_; }
  std::int64_t at() const { return at_; }
  bool whole() const { return whole_; }
  bool expired() const { return expired_; }
  bool viaHub() const { return viaHub_; }
  int generation() const { return generation_; }
  const std::string& error() const { return error_; }

 private:
  Segmented& owner_;
  Piece piece_;
  std::int64_t at_;
  bool viaHub_;
  int generation_;
  bool whole_ = false;
  bool expired_ = false;
  std::string error_;
};

bool Segmented::open(std::string& error) {
  const std::string& dest = file_.dest;
  auto opened = openDestination(dest, 0);
  if (!opened) {
    error = opened.error().message;
    return false;
  }
  fd_ = std::move(*opened);

  // Continue only what provably belongs to this file: same size, and the same
  // digest, or the same strong ETag (which the server confirms through
  // If-Range).
  const std::string expected = file_.digest.empty() ? "" : "sha256:" + file_.digest;
  auto record = readRecord(recordPath(dest));
  bool resume = false;
  if (record.ok() && record->size == file_.size && !record->identity.empty()) {
    if (!expected.empty()) {
      resume = record->identity == expected;
    } else if (record->identity.starts_with("etag:")) {
      resume = true;
      ifRange_ = record->identity.substr(5);
    }
  }
  if (resume) {
    done_ = record->complete;
    identity_ = record->identity;
  } else {
    identity_ = expected;
    if (::ftruncate(fd_.get(), 0) != 0) {
      error = sysError("truncate", dest, errno).message;
      return false;
    }
  }
  // The record exists before the first byte, so a partial file is never
  // taken for a complete one.
  if (auto saved = saveRecord(); !saved) {
    error = saved.error().message;
    return false;
  }
  return true;
}

void Segmented::planPieces() {
  const auto gaps = done_.missing(file_.size);
  // With one connection, one request per gap: from the first missing byte on.
  if (context_.connections <= 1) {
    for (auto [start, end] : gaps) queue_.push_back({start, end});
    return;
  }
  const std::int64_t step = std::max<std::int64_t>(context_.pieceSize, 1);
  // Towards the end the pieces get smaller, down to a few MiB, so that the
  // connections run out of work at about the same moment instead of three
  // waiting while the last one fetches a whole piece.
  const std::int64_t floor = std::min<std::int64_t>(step, std::int64_t{4} << 20);
  const std::int64_t spread = 2 * static_cast<std::int64_t>(context_.connections);
  std::int64_t left = 0;
  for (auto [start, end] : gaps) left += end - start;
  for (auto [start, end] : gaps) {
    for (std::int64_t at = start; at < end;) {
      const std::int64_t size = std::max(floor, std::min(step, left / spread));
      const std::int64_t until = std::min(end, at + size);
      queue_.push_back({at, until});
      left -= until - at;
      at = until;
    }
  }
}

// One connection's loop: take the next piece, fetch it, until none is left
// or the attempt stops.
void Segmented::work() {
  for (;;) {
    Piece piece;
    bool viaHub = false;
    int generation = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stop_.load() || whole_ || (queue_.empty() && inFlight_ == 0) ||
               (!queue_.empty() && (resolved_ || !resolving_));
      });
      if (stop_.load() || whole_ || queue_.empty()) break;
      piece = queue_.front();
      queue_.pop_front();
      viaHub = !resolved_;
      if (viaHub) resolving_ = true;
      generation = generation_;
      ++inFlight_;
    }
    fetch(piece, viaHub, generation);
    {
      std::lock_guard lock(mutex_);
      --inFlight_;
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

void Segmented::fetch(Piece piece, bool viaHub, int generation) {
  hub::Request request;
  {
    std::lock_guard lock(mutex_);
    request.url = viaHub ? file_.request.url : url_;
    for (const auto& header : file_.request.headers) {
      // The token goes only where the hub's redirects would have taken it.
      if (!viaHub && !sendAuth_ && lowerASCII(header.first) == "authorization") continue;
      request.headers.push_back(header);
    }
  }
  request.headers.emplace_back("Range", fmt::format("bytes={}-{}", piece.start, piece.end - 1));
  if (!ifRange_.empty()) request.headers.emplace_back("If-Range", ifRange_);

  PieceSink sink(*this, piece, viaHub, generation);
  auto exchange = context_.transfers.stream(request, sink);

  std::lock_guard lock(mutex_);
  if (viaHub && !resolved_) resolving_ = false;
  if (sink.whole()) {
    if (exchange.ok()) {
      wholeDone_ = true;
      wholeEnd_ = sink.at();
    } else if (!stop_.load()) {
      failure_ = sink.error().empty() ? exchange.error().message : sink.error();
    }
    stop_ = true;  // nothing else to fetch in this attempt
    changed_.notify_all();
    return;
  }
  if (exchange.ok() && sink.at() == piece.end) return;

  // What did not arrive goes back to the front of the queue, for whichever
  // connection is free next; the other pieces go on meanwhile.
  if (sink.at() < piece.end) queue_.push_front({sink.at(), piece.end});
  if (whole_ || stop_.load()) return;
  if (!exchange.ok() && exchange.error().kind == hub::FailureKind::BadRequest) {
    stopError_ = exchange.error().message;
    stop_ = true;
    return;
  }
  if (sink.expired()) {
    if (resolves_ < maxResolves) {
      // Only the first connection to see the old address fail asks anew.
      if (generation == generation_ && resolved_) {
        resolved_ = false;
        ++resolves_;
      }
      changed_.notify_all();
      return;
    }
    failure_ = "download address expired";
  } else {
    failure_ = !sink.error().empty() ? sink.error()
               : exchange.ok()       ? fmt::format("incomplete download: got {} of {} bytes", sink.at() - piece.start,
                                                   piece.end - piece.start)
                                     : exchange.error().message;
  }
  // A few dropped pieces are normal on a long download; many mean the attempt
  // has failed, and the retry loop's wait should come first.
  if (++failures_ > context_.connections + 2) stop_ = true;
  changed_.notify_all();
}

// Feeds the digest the file's complete prefix as it grows, read back from the
// file (the page cache, as the bytes were just written), until the whole file
// is hashed or the attempt ends without it.
void Segmented::hashLoop() {
  std::vector<char> buffer(hashStep);
  std::int64_t at = 0;
  int epoch = 0;
  for (;;) {
    std::int64_t prefix = 0;
    {
      std::unique_lock lock(mutex_);
      if (hashEpoch_ != epoch) {
        // The file is being written again from its first byte.
        epoch = hashEpoch_;
        sha_ = std::make_unique<Sha256>();
        at = 0;
      }
      changed_.wait_for(lock, tick, [&] {
        return hashQuit_ || hashEpoch_ != epoch || done_.prefix() > at || (hashUntil_ >= 0 && at >= hashUntil_);
      });
      if (hashEpoch_ != epoch) continue;
      if (hashQuit_ || (hashUntil_ >= 0 && at >= hashUntil_)) return;
      prefix = hashUntil_ >= 0 ? hashUntil_ : done_.prefix();
    }
    while (at < prefix) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(prefix - at, hashStep));
      ssize_t n = preadSome(fd_.get(), buffer.data(), want, static_cast<off_t>(at));
      {
        std::lock_guard lock(mutex_);
        if (hashEpoch_ != epoch) break;  // read while the file was rewritten
        if (hashQuit_) return;           // a resumed prefix can be gigabytes long
        if (n <= 0) {
          readBackFailed_ = true;
          return;
        }
      }
      sha_->update(buffer.data(), static_cast<std::size_t>(n));
      at += n;
    }
  }
}

Status Segmented::saveRecord() {
  ProgressRecord record;
  record.size = file_.size;
  {
    std::lock_guard lock(mutex_);
    record.identity = identity_;
    record.complete = done_;
  }
  // Without a digest nothing would notice ranges that a power cut lost, so
  // they must be on disk before a record says they are. With one, the final
  // check does notice, and the flush every half second would slow a fast
  // download to the disk's pace.
  if (file_.digest.empty() && ::fdatasync(fd_.get()) != 0) return sysError("sync", file_.dest, errno);
  return writeRecord(recordPath(file_.dest), record);
}

AttemptOutcome Segmented::run() {
  std::string error;
  if (!open(error)) return {AttemptOutcome::Next::Retry, error};
  if (!file_.digest.empty()) sha_ = std::make_unique<Sha256>();
  planPieces();
  meter_.start(file_.size, done_.total());

  std::vector<std::thread> workers;
  const int count = std::clamp<int>(context_.connections, 1, maxConnections);
  // The count is fixed before the first worker starts: a worker that fails
  // at once lowers running_ while the others are still being started.
  const int starting = std::min<int>(count, static_cast<int>(queue_.size()));
  {
    std::lock_guard lock(mutex_);
    running_ = starting;
  }
  for (int i = 0; i < starting; ++i) workers.emplace_back([this] { work(); });
  if (sha_) hasher_ = std::thread([this] { hashLoop(); });

  auto lastSave = std::chrono::steady_clock::now();
  bool wholeSeen = false;
  for (;;) {
    std::int64_t total = 0;
    RangeSet done;
    bool over = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, tick, [&] { return running_ == 0; });
      over = running_ == 0;
      if (context_.cancel.requested() && !cancelled_) {
        cancelled_ = true;
        stop_ = true;
        changed_.notify_all();
      }
      total = done_.total();
      done = done_;
      if (whole_ && !wholeSeen) {
        wholeSeen = true;
        writtenBack_.clear();  // the file is written again from byte 0
      }
    }
    meter_.update(total);
    startWriteBack(done);
    if (over) break;
    if (std::chrono::steady_clock::now() - lastSave > recordInterval) {
      (void)saveRecord();
      lastSave = std::chrono::steady_clock::now();
    }
  }
  for (auto& worker : workers) worker.join();
  return finish();
}

// Starts write-back of every byte that arrived since the last look, wherever
// in the file, so the flush at the end of a large file has little left to do.
void Segmented::startWriteBack(const RangeSet& done) {
  for (auto [start, end] : done.ranges()) {
    for (auto [gapStart, gapEnd] : writtenBack_.missing(end)) {
      const std::int64_t from = std::max(gapStart, start);
      const std::int64_t to = std::min(gapEnd, end);
      if (from >= to) continue;
      ::sync_file_range(fd_.get(), from, to - from, SYNC_FILE_RANGE_WRITE);
      writtenBack_.add(from, to);
    }
  }
}

// Tells the hasher where the file ends (or, with -1, that it will not be
// complete in this attempt) and waits for it.
void Segmented::endHashing(std::int64_t until) {
  if (!hasher_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    if (until < 0) hashQuit_ = true;
    hashUntil_ = until;
    changed_.notify_all();
  }
  hasher_.join();
}

AttemptOutcome Segmented::finish() {
  using Next = AttemptOutcome::Next;
  const std::string record = recordPath(file_.dest);
  auto keep = [&](Next next, std::string error) {
    endHashing(-1);
    (void)saveRecord();
    return AttemptOutcome{next, std::move(error), 0, hubWait_};
  };
  if (cancelled_) return keep(Next::Stop, "download cancelled");
  if (!stopError_.empty()) return keep(Next::Stop, stopError_);
  std::int64_t written = file_.size;
  if (whole_) {
    if (!wholeDone_) return keep(Next::Retry, failure_.empty() ? "download interrupted" : failure_);
    written = wholeEnd_;
    if (written < file_.size) {
      return keep(Next::Retry, fmt::format("incomplete download: got {} of {} bytes", written, file_.size));
    }
  } else if (!done_.missing(file_.size).empty()) {
    return keep(Next::Retry, failure_.empty() ? "download interrupted" : failure_);
  }

  // The digest's last bytes and the flush to disk, side by side. The file is
  // on disk before it may be renamed to its final name.
  {
    std::lock_guard lock(mutex_);
    hashUntil_ = written;
    changed_.notify_all();
  }
  const bool synced = ::fsync(fd_.get()) == 0;
  const int syncError = errno;
  endHashing(written);
  if (!synced) return {Next::Retry, sysError("sync", file_.dest, syncError).message};
  if (sha_) {
    auto digest = readBackFailed_ ? Result<std::string>(Error{"read back failed"}) : sha_->hex();
    if (!digest.ok() || *digest != file_.digest) {
      ::unlink(file_.dest.c_str());
      ::unlink(record.c_str());
      return {Next::Retry, "hash mismatch or computation error"};
    }
  }
  ::unlink(record.c_str());
  return {Next::Done, "", written};
}

}  // namespace

Result<int> connectionSetting(const std::optional<std::string>& value) {
  if (!value || value->empty()) return defaultConnections;
  std::int64_t number = 0;
  if (!parseInt64(*value, number) || number < 1 || number > maxConnections) {
    return errorf("invalid TAVIX_CONNECTIONS {}: expected a whole number from 1 to {}", quote(*value), maxConnections);
  }
  return static_cast<int>(number);
}

AttemptOutcome segmentedAttempt(const DownloadContext& context, const LargeFile& file, const QuantProgress& quant) {
  Segmented segmented(context, file, quant);
  return segmented.run();
}

}  // namespace tavix::download
