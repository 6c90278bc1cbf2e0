#include "download/pieces_attempt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/text.h"
#include "console/format.h"
#include "download/destination.h"
#include "download/meter.h"
#include "download/prefix_hasher.h"
#include "download/progress_record.h"
#include "download/resolver.h"
#include "download/scheduler.h"
#include "download/stop_reason.h"
#include "hub/rate_limit.h"

namespace tavix::download {

namespace {

// How often the attempt's own thread looks at the connections, and how long
// an idle connection waits before it asks for work again.
constexpr auto tick = std::chrono::milliseconds(50);
// How often the record is brought up to date while bytes arrive: a process
// killed at any moment loses at most this much of its work.
constexpr auto recordInterval = std::chrono::milliseconds(500);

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

class PiecesAttempt final : public Attempt {
 public:
  PiecesAttempt(const DownloadContext& context, const FileJob& file, const QuantProgress& quant)
      : context_(context), file_(file), meter_(context, file.path, quant), resolver_(file.request.url) {}

  AttemptOutcome run() override;

 private:
  class PieceSink;
  struct Work {
    ByteRange range;
    Resolver::Target target;
  };

  bool open(RangeSet& done, std::string& error);
  bool belongs(const ProgressRecord& record, const FileState& state) const;
  bool startConnection();
  void work(int id);
  bool takeWork(int id, Work& work);
  void fetch(int id, const Work& work);
  bool acceptVersion(const hub::Headers& headers);
  // True once the attempt stops; a cancel request is recorded as the reason
  // by whichever thread sees it first, so that it ends a connection's wait
  // even when no attempt thread ticks (a connection run inline).
  bool stopping() {
    if (context_.cancel.requested()) stop_.set(StopReason::Why::Cancelled, "download cancelled");
    return stop_.stopped();
  }
  Status saveRecord();
  void startWriteBack(const RangeSet& done);
  AttemptOutcome finish();

  const DownloadContext& context_;
  const FileJob& file_;
  ProgressMeter meter_;
  UniqueFd fd_;
  std::string ifRange_;  // the ETag a resumed file without a digest belongs to
  StopReason stop_;

  // One write at a time, always taken before mutex_: the file system
  // serialises writes to one file anyway, and a whole-body answer's first
  // write thus comes after every write that was allowed before it.
  std::mutex writeMutex_;

  // Guards what follows; changed_ announces a piece queued or released, the
  // address found, a stop, a connection gone.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PieceScheduler> scheduler_;
  Resolver resolver_;
  std::string identity_;  // what the record says the bytes belong to
  std::string etag_;      // the strong ETag every answer must carry; empty until one is seen
  std::string lastFailure_;
  // A whole-body answer went on past the file's size: what it wrote is not
  // the file, whichever stop came first.
  bool overlong_ = false;
  int failures_ = 0;
  int running_ = 0;  // connection threads alive
  int nextId_ = 0;

  std::unique_ptr<PrefixHasher> hasher_;  // with a digest to check
  std::vector<std::thread> threads_;      // run()'s alone
  RangeSet writtenBack_;                  // run()'s alone: ranges whose write-back has started
};

// Receives one range: checks that the answer is the range asked for and of
// the file being assembled, then writes each chunk at its place as far as the
// scheduler lets it. Never waits but for the write lock.
class PiecesAttempt::PieceSink final : public hub::BodySink {
 public:
  PieceSink(PiecesAttempt& owner, int id, const Work& work)
      : owner_(owner), id_(id), work_(work), at_(work.range.start) {}

  bool onHead(const hub::ResponseHead& head) override {
    PiecesAttempt& s = owner_;
    if (head.status == 206) {
      std::int64_t first = 0, last = 0, total = 0;
      auto range = hub::headerValue(head.headers, "Content-Range").value_or("");
      if (!parseContentRange(range, first, last, total) || first != work_.range.start || last != work_.range.end - 1 ||
          total != s.file_.size) {
        error_ = fmt::format("unexpected Content-Range {} for bytes {}-{}", quote(escapeControls(range)),
                             work_.range.start, work_.range.end - 1);
        return false;
      }
      std::lock_guard lock(s.mutex_);
      if (!s.acceptVersion(head.headers)) return false;
      if (work_.target.viaHub) s.resolver_.resolved(head.url, head.authorizationDropped);
      s.changed_.notify_all();
      return !s.stop_.stopped();
    }
    if (head.status == 200) {
      // The server sends the whole file whatever was asked: this connection
      // takes it from the first byte, alone; the others stop at their next
      // chunk. Nobody waits for anybody.
      std::lock_guard lock(s.mutex_);
      if (s.scheduler_->takenOver()) return false;  // another connection has it
      s.scheduler_->takeOver(id_, s.context_.clock.now());
      if (s.hasher_) s.hasher_->restart();
      const std::string etag = strongETag(head.headers);
      s.etag_ = etag;
      if (s.file_.digest.empty()) s.identity_ = etag.empty() ? "" : "etag:" + etag;
      if (work_.target.viaHub) s.resolver_.resolved(head.url, head.authorizationDropped);
      whole_ = true;
      at_ = 0;
      s.changed_.notify_all();
      return !s.stop_.stopped();
    }
    if (addressExpired(head.status) && !work_.target.viaHub) {
      expired_ = true;
      return false;
    }
    error_ = fmt::format("HF server returned status: {}", head.statusText);
    if (hub::asksToWait(head.status, head.headers)) {
      // A rate limit: no connection asks again before the wait is over, which
      // the retry loop keeps. What is complete stays for that next attempt.
      s.stop_.set(StopReason::Why::RateLimited, error_,
                  hub::serverWait(head.headers, std::chrono::system_clock::now()));
    }
    return false;
  }

  // What arrived is written even when the attempt is stopping: it is of the
  // version being assembled, and a cancelled file keeps it for the next run.
  bool onData(const char* data, std::size_t size) override {
    PiecesAttempt& s = owner_;
    Claim claim;
    WriteOutcome out;
    {
      std::lock_guard write(s.writeMutex_);
      {
        std::lock_guard lock(s.mutex_);
        claim = s.scheduler_->claim(id_, at_, static_cast<std::int64_t>(size));
      }
      if (claim.length > 0) {
        out = pwriteAll(s.fd_.get(), data, static_cast<std::size_t>(claim.length), static_cast<off_t>(at_));
      }
    }
    if (out.written > 0) {
      std::lock_guard lock(s.mutex_);
      s.scheduler_->wrote(id_, at_, at_ + static_cast<std::int64_t>(out.written), s.context_.clock.now());
      at_ += static_cast<std::int64_t>(out.written);
    }
    if (out.error != 0) {
      error_ = sysError("write", s.file_.dest, out.error).message;
      if (isOutOfSpace(out.error)) s.stop_.set(StopReason::Why::OutOfSpace, error_);
      return false;
    }
    switch (claim.stop) {
      case Claim::Stop::None:
        return !s.stop_.stopped();
      case Claim::Stop::Cut:
        cut_ = true;
        return false;
      case Claim::Stop::ReachedEnd:
        reachedEnd_ = true;
        return false;
      case Claim::Stop::Beyond:
        overflowed_ = true;
        error_ = whole_ ? fmt::format("server sent more than {} bytes", s.file_.size)
                        : std::string("server sent more than the range asked for");
        return false;
    }
    return false;
  }

  bool keepGoing() override {
    PiecesAttempt& s = owner_;
    if (s.stopping()) return false;
    std::lock_guard lock(s.mutex_);
    return s.scheduler_->keepGoing(id_);
  }

  std::int64_t at() const { return at_; }
  bool whole() const { return whole_; }
  bool expired() const { return expired_; }
  bool cut() const { return cut_; }
  bool reachedEnd() const { return reachedEnd_; }
  bool overflowed() const { return overflowed_; }
  const std::string& error() const { return error_; }

 private:
  PiecesAttempt& owner_;
  const int id_;
  const Work& work_;
  std::int64_t at_;
  bool whole_ = false;
  bool expired_ = false;
  bool cut_ = false;
  bool reachedEnd_ = false;
  bool overflowed_ = false;
  std::string error_;
};

// Every answer must come from the version of the file being assembled: the
// first strong ETag seen (or the one the record names) is that version's,
// and an answer with another one means the file changed on the server. With
// a digest the final check also catches that, so an answer without an ETag
// passes; without a digest nothing else would. Called under mutex_.
bool PiecesAttempt::acceptVersion(const hub::Headers& headers) {
  const std::string etag = strongETag(headers);
  const bool digestKnown = !file_.digest.empty();
  if (etag_.empty()) {
    if (!etag.empty()) {
      etag_ = etag;
      if (!digestKnown) identity_ = "etag:" + etag;
      return true;
    }
    if (digestKnown) return true;
    stop_.set(StopReason::Why::NoIdentity, "the server names no version of the file");
    return false;
  }
  if (etag == etag_ || (etag.empty() && digestKnown)) return true;
  stop_.set(StopReason::Why::FileChanged, "the file changed on the server during the download");
  return false;
}

// A record may be continued only when it describes this file (size, digest
// or strong ETag) and the partial file as it stands: the same file (inode),
// long enough for every range it lists. Without a digest nothing would catch
// bytes changed behind the record's back, so the file must also be exactly as
// the record left it (size and modification time); with one, the final check
// does, and a file written after the last record (a killed run) continues.
bool PiecesAttempt::belongs(const ProgressRecord& record, const FileState& state) const {
  if (record.size != file_.size || record.identity.empty()) return false;
  if (!file_.digest.empty() ? record.identity != "sha256:" + file_.digest : !record.identity.starts_with("etag:")) {
    return false;
  }
  const auto& ranges = record.complete.ranges();
  if (!ranges.empty() && std::prev(ranges.end())->second > state.size) return false;
  if (state.inode != record.file.inode) return false;
  if (file_.digest.empty()) return state == record.file;
  return state.mtimeNs >= record.file.mtimeNs;
}

bool PiecesAttempt::open(RangeSet& done, std::string& error) {
  const std::string& dest = file_.dest;
  auto opened = openDestination(dest, 0);
  if (!opened) {
    error = opened.error().message;
    return false;
  }
  fd_ = std::move(*opened);
  auto state = fileState(fd_.get());
  if (!state) {
    error = sysError("stat", dest, errno).message;
    return false;
  }
  auto record = readRecord(recordPath(dest));
  if (record.ok() && belongs(*record, *state)) {
    done = record->complete;
    identity_ = record->identity;
    if (identity_.starts_with("etag:")) etag_ = ifRange_ = identity_.substr(5);
    // Bytes past the file's end are no part of it, whatever left them.
    if (state->size > file_.size && ::ftruncate(fd_.get(), file_.size) != 0) {
      error = sysError("truncate", dest, errno).message;
      return false;
    }
  } else {
    identity_ = file_.digest.empty() ? "" : "sha256:" + file_.digest;
    if (::ftruncate(fd_.get(), 0) != 0) {
      error = sysError("truncate", dest, errno).message;
      return false;
    }
  }
  return true;
}

bool PiecesAttempt::startConnection() {
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    ++running_;
  }
  try {
    threads_.emplace_back([this, id] { work(id); });
    return true;
  } catch (const std::system_error&) {
    // Short of memory for a thread: the file goes on with the others.
    std::lock_guard lock(mutex_);
    --running_;
    return false;
  }
}

// One connection's loop: take the next range, fetch it, until the file is
// complete or the attempt stops.
void PiecesAttempt::work(int id) {
  try {
    for (Work work; takeWork(id, work);) fetch(id, work);
  } catch (const std::exception&) {
    // Out of memory on this connection's thread: it ends, and what it held
    // goes back to the queue for the others.
    std::lock_guard lock(mutex_);
    try {
      scheduler_->release(id, context_.clock.now());
    } catch (const std::exception&) {
      stop_.set(StopReason::Why::Failed, "out of memory");
    }
    ++failures_;
  }
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

bool PiecesAttempt::takeWork(int id, Work& work) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping() || scheduler_->complete() || scheduler_->takenOver()) {
      return false;
    }
    // Until the first answer names the address, the others wait for it.
    if (resolver_.target(work.target)) {
      if (auto range = scheduler_->next(id, context_.clock.now())) {
        work.range = *range;
        return true;
      }
      if (work.target.viaHub) resolver_.resolveFailed();
    }
    // Nothing now; a piece in flight may come back, or become worth splitting.
    changed_.wait_for(lock, tick);
  }
}

void PiecesAttempt::fetch(int id, const Work& work) {
  hub::Request request;
  request.url = work.target.url;
  for (const auto& header : file_.request.headers) {
    // The token goes only where the hub's redirects would have taken it.
    if (!work.target.sendAuth && lowerASCII(header.first) == "authorization") continue;
    request.headers.push_back(header);
  }
  request.headers.emplace_back("Range", fmt::format("bytes={}-{}", work.range.start, work.range.end - 1));
  if (!ifRange_.empty()) request.headers.emplace_back("If-Range", ifRange_);

  PieceSink sink(*this, id, work);
  auto exchange = context_.transfers.stream(request, sink);

  std::lock_guard lock(mutex_);
  const auto now = context_.clock.now();
  if (work.target.viaHub) resolver_.resolveFailed();  // nothing when it was found
  const bool cut = !scheduler_->keepGoing(id);
  scheduler_->release(id, now);
  changed_.notify_all();
  if (sink.whole()) {
    // An answer that goes on past the file's size is not the file, however
    // much of it is on disk; what it wrote goes.
    if (sink.overflowed()) {
      overlong_ = true;
      stop_.set(StopReason::Why::WrongAnswer, sink.error());
      return;
    }
    // Nobody can continue a whole-body answer that broke off.
    if (!scheduler_->complete()) {
      stop_.set(StopReason::Why::Failed,
                !sink.error().empty() ? sink.error()
                : exchange.ok()       ? fmt::format("incomplete download: got {} of {} bytes", sink.at(), file_.size)
                                      : exchange.error().message);
    }
    return;
  }
  if (stop_.stopped() || sink.reachedEnd() || sink.cut() || (cut && sink.error().empty())) return;
  if (exchange.ok() && sink.at() == work.range.end) return;
  if (!exchange.ok() && exchange.error().kind == hub::FailureKind::BadRequest) {
    stop_.set(StopReason::Why::BadRequest, exchange.error().message);
    return;
  }
  if (sink.expired()) {
    if (!resolver_.expired(work.target.generation))
      stop_.set(StopReason::Why::AddressExpired, "download address expired");
    return;
  }
  lastFailure_ = !sink.error().empty() ? sink.error()
                 : exchange.ok() ? fmt::format("incomplete download: got {} of {} bytes", sink.at() - work.range.start,
                                               work.range.end - work.range.start)
                                 : exchange.error().message;
  // A few dropped pieces are normal on a long download; many mean the attempt
  // has failed, and the retry loop's wait should come first.
  if (++failures_ > scheduler_->wanted() + 2) stop_.set(StopReason::Why::Failed, lastFailure_);
}

Status PiecesAttempt::saveRecord() {
  ProgressRecord record;
  record.size = file_.size;
  {
    std::lock_guard lock(mutex_);
    record.identity = identity_;
    record.complete = scheduler_ ? scheduler_->done() : RangeSet();
  }
  // Without a digest nothing would notice ranges that a power cut lost, so
  // they must be on disk before a record says they are. With one, the final
  // check does notice, and the flush every half second would slow a fast
  // download to the disk's pace.
  if (file_.digest.empty() && ::fdatasync(fd_.get()) != 0) return sysError("sync", file_.dest, errno);
  auto state = fileState(fd_.get());
  if (!state) return sysError("stat", file_.dest, errno);
  record.file = *state;
  return writeRecord(recordPath(file_.dest), record);
}

// Starts write-back of every byte that arrived since the last look, wherever
// in the file, so the flush at the end of a large file has little left to do.
void PiecesAttempt::startWriteBack(const RangeSet& done) {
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

AttemptOutcome PiecesAttempt::run() {
  RangeSet kept;
  std::string error;
  if (!open(kept, error)) return {AttemptOutcome::Next::Retry, error};

  SchedulerSettings settings;
  settings.size = file_.size;
  settings.pieceSize = context_.pieceSize;
  settings.adapt = context_.connections == adaptConnections;
  settings.connections = settings.adapt ? context_.tuning.startConnections : context_.connections;
  settings.tuning = context_.tuning;
  scheduler_.emplace(settings, kept, context_.clock.now());
  if (!file_.digest.empty()) hasher_ = std::make_unique<PrefixHasher>(fd_.get());
  // The record exists before the first byte, so a partial file is never
  // taken for a complete one.
  if (auto saved = saveRecord(); !saved) return {AttemptOutcome::Next::Retry, saved.error().message};

  if (file_.firstAttempt && kept.total() > 0) {
    printFlushed(
        fmt::format("Resuming {}: {} of {} kept\n", file_.path, formatSize(kept.total()), formatSize(file_.size)));
  }
  meter_.start(file_.size, kept.total());

  int started = 0;
  while (started < scheduler_->wanted() && startConnection()) ++started;
  if (started == 0) {
    // Not even one thread: this one fetches, without the look below.
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    work(nextId_++);
  }

  auto lastSave = std::chrono::steady_clock::now();
  bool takeoverSeen = false;
  for (;;) {
    int add = 0;
    std::int64_t total = 0, prefix = 0;
    RangeSet done;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, tick, [&] { return running_ == 0; });
      if (running_ == 0) break;
      if (!stopping()) add = scheduler_->tick(context_.clock.now(), running_);
      done = scheduler_->done();
      total = done.total();
      prefix = done.prefix();
      if (scheduler_->takenOver() && !takeoverSeen) {
        takeoverSeen = true;
        writtenBack_.clear();  // the file is written again from byte 0
      }
      changed_.notify_all();
    }
    for (int i = 0; i < add && startConnection(); ++i) {
    }
    if (hasher_) hasher_->advance(prefix);
    meter_.update(total);
    startWriteBack(done);
    if (std::chrono::steady_clock::now() - lastSave > recordInterval) {
      (void)saveRecord();
      lastSave = std::chrono::steady_clock::now();
    }
  }
  for (auto& thread : threads_) thread.join();
  return finish();
}

AttemptOutcome PiecesAttempt::finish() {
  using Next = AttemptOutcome::Next;
  using Why = StopReason::Why;
  const std::string record = recordPath(file_.dest);
  auto drop = [&] {
    ::unlink(record.c_str());
    (void)::ftruncate(fd_.get(), 0);
  };
  auto keep = [&](Next next, std::string error) {
    hasher_.reset();
    if (overlong_) {
      drop();
    } else {
      (void)saveRecord();
    }
    return AttemptOutcome{next, std::move(error), 0, stop_.wait()};
  };
  switch (stop_.why()) {
    case Why::Cancelled:
    case Why::OutOfSpace:
    case Why::BadRequest:
      return keep(Next::Stop, stop_.message());
    case Why::RateLimited:
    case Why::AddressExpired:
    case Why::Failed:
      return keep(Next::Retry, stop_.message());
    case Why::FileChanged:
    case Why::WrongAnswer:
      // What is on disk is of another version: the next attempt starts over.
      drop();
      return {Next::Retry, stop_.message()};
    case Why::NoIdentity:
      return {Next::Stream, stop_.message()};
    case Why::None:
      break;
  }
  if (!scheduler_->complete()) return keep(Next::Retry, lastFailure_.empty() ? "download interrupted" : lastFailure_);

  // Never a file of another length under the final name, whatever a record
  // or a server claimed.
  auto state = fileState(fd_.get());
  if (!state || state->size != file_.size) {
    drop();
    return {Next::Retry, fmt::format("incomplete download: got {} of {} bytes", state ? state->size : 0, file_.size)};
  }
  // The digest's last bytes and the flush to disk, side by side. The file is
  // on disk before it may be renamed to its final name. A resumed prefix or a
  // link faster than the digest can leave much to hash: a Ctrl-C ends that
  // wait, and the file and its record stay for the next run.
  if (hasher_) hasher_->advance(file_.size);
  const bool synced = ::fsync(fd_.get()) == 0;
  const int syncError = errno;
  while (hasher_ && !hasher_->waitHashed(file_.size, std::chrono::milliseconds(100))) {
    if (stopping()) return keep(Next::Stop, stop_.message());
  }
  if (hasher_) hasher_->complete(file_.size);
  std::optional<Result<std::string>> digest;
  if (hasher_) digest = hasher_->digest(file_.dest);
  if (!synced) return {Next::Retry, sysError("sync", file_.dest, syncError).message};
  if (digest && (!digest->ok() || **digest != file_.digest)) {
    ::unlink(file_.dest.c_str());
    ::unlink(record.c_str());
    return {Next::Retry, "hash mismatch or computation error"};
  }
  ::unlink(record.c_str());
  return {Next::Done, "", file_.size};
}

}  // namespace

std::unique_ptr<Attempt> makePiecesAttempt(const DownloadContext& context, const FileJob& file,
                                           const QuantProgress& quant) {
  return std::make_unique<PiecesAttempt>(context, file, quant);
}

}  // namespace tavix::download
