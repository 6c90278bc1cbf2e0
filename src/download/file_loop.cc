#include "download/file_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "console/format.h"
#include "download/destination.h"
#include "download/meter.h"
#include "download/model_check.h"
#include "download/prefix_hasher.h"
#include "download/progress_record.h"
#include "download/resolver.h"
#include "download/scheduler.h"
#include "download/stop_reason.h"
#include "hub/rate_limit.h"

namespace tavix::download {

namespace {

using Next = AttemptOutcome::Next;
using Why = StopReason::Why;

// The longest the loop waits for the network before it looks at the
// connections, the cancel request and the progress line again.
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

// Why a transfer that ended without a read error is still not the whole file:
// it wrote fewer bytes than the response announced, or than the listing or
// the size probe said the file holds. Empty when nothing is missing.
std::string incompleteReason(std::int64_t written, std::int64_t announced, std::int64_t knownSize) {
  const std::int64_t wanted = std::max(announced, knownSize);
  if (wanted > 0 && written < wanted) return fmt::format("incomplete download: got {} of {} bytes", written, wanted);
  return "";
}

class FileLoop;

// One exchange of the file: its libcurl callbacks hand every event to the
// loop and decide nothing themselves.
class Connection final : public hub::BodySink {
 public:
  Connection(FileLoop& owner, int slot, ByteRange range, Resolver::Target target)
      : slot(slot), range(range), target(std::move(target)), at(range.start), owner_(owner) {}

  bool onHead(const hub::ResponseHead& head) override;
  bool onData(const char* data, std::size_t size) override;
  bool keepGoing() override;

  const int slot;
  const ByteRange range;  // asked for; a stream asks for the whole file
  const Resolver::Target target;
  int exchange = -1;
  std::int64_t at;          // where its next byte goes
  bool headSeen = false;    // the final answer's head arrived
  bool whole = false;       // the answer is the whole file, from byte 0
  bool gotBytes = false;    // it wrote bytes
  bool expired = false;     // the resolved address refused it as expired
  bool cut = false;         // the scheduler gave its piece to another connection
  bool reachedEnd = false;  // it wrote up to its piece's end, which was moved down
  bool overflowed = false;  // the server sent more than was asked for
  bool refused = false;     // the server would not serve it now (429, 503)
  std::string error;        // its own failure, when the exchange's is not the one to tell

 private:
  FileLoop& owner_;
};

class FileLoop final : public Attempt {
 public:
  FileLoop(const DownloadContext& context, const FileJob& file, const QuantProgress& quant, Way way)
      : context_(context),
        file_(file),
        way_(way),
        meter_(context, file.path, quant),
        resolver_(file.request.url),
        name_(baseName(file.dest)),
        partialName_(baseName(partialPath(file.dest))),
        recordName_(baseName(recordPath(file.dest))) {}

  AttemptOutcome run() override;

  bool onHead(Connection& c, const hub::ResponseHead& head);
  bool onData(Connection& c, const char* data, std::size_t size);
  bool keepGoing(const Connection& c);

 private:
  bool pieces() const { return way_ == Way::Pieces; }
  // The name the bytes are written under in the folder, and its path.
  const std::string& workName() const { return pieces() ? partialName_ : name_; }
  std::string workPath() const { return pieces() ? partialPath(file_.dest) : file_.dest; }

  AttemptOutcome runLoop();
  bool setUp(std::string& error);
  bool openFolder(std::string& error);
  bool openPartial(RangeSet& kept, std::string& error);
  bool belongs(const ProgressRecord& record, const FileState& state) const;
  bool acceptVersion(const hub::Headers& headers);
  bool stopping() {
    if (context_.cancel.requested()) stop_.set(Why::Cancelled, "download cancelled");
    return stop_.stopped();
  }
  // Writes the bytes at c.at as far as the file may take them.
  bool write(Connection& c, const char* data, std::size_t size);
  // The bytes of the file on disk now.
  std::int64_t written() const;
  void startConnections();
  bool startConnection(int slot);
  void endConnection(Connection& c, const hub::HttpResult<hub::ResponseHead>& result);
  void endPiece(Connection& c, const hub::HttpResult<hub::ResponseHead>& result);
  void cutConnections();
  void lookAround();
  Status saveRecord();
  void startWriteBack();
  void dropPartial();
  AttemptOutcome keep(Next next, std::string error);
  AttemptOutcome finish();
  AttemptOutcome finishStream();
  AttemptOutcome finishPieces();
  // The digest of the first size bytes, waiting for the digest's thread
  // while no cancel comes; nothing when a cancel came first.
  std::optional<Result<std::string>> awaitDigest(std::int64_t size);

  const DownloadContext& context_;
  const FileJob& file_;
  const Way way_;
  ProgressMeter meter_;
  Resolver resolver_;
  const std::string name_, partialName_, recordName_;

  UniqueFd folder_;  // the destination's folder: every name is looked up in it
  UniqueFd fd_;
  StopReason stop_;
  std::optional<PieceScheduler> scheduler_;
  std::unique_ptr<PrefixHasher> hasher_;  // with a digest to check
  std::unique_ptr<hub::TransferLoop> loop_;
  std::map<int, std::unique_ptr<Connection>> connections_;  // by slot: the exchanges running
  std::map<int, Connection*> byExchange_;

  std::string identity_;  // what the record says the bytes belong to
  std::string etag_;      // the strong ETag every answer must carry; empty until one is seen
  std::string ifRange_;   // the ETag a resumed file without a digest belongs to
  std::string lastFailure_;
  int failures_ = 0;       // failed requests since the last byte written
  bool overlong_ = false;  // a whole-body answer went on past the file's size
  std::int64_t keptAtStart_ = 0;
  RangeSet writtenBack_;  // ranges whose write-back has started
  std::chrono::steady_clock::time_point lastSave_{}, lastLook_{};

  // A stream's own figures.
  std::int64_t announced_ = -1;  // Content-Length of an answer the client did not decode
  std::int64_t cap_ = -1;        // nothing is written past this; -1: unknown
  bool writeFailed_ = false;
  std::optional<std::chrono::seconds> hubWait_;
  bool streamStarted_ = false;
  std::unique_ptr<Connection> streamEnded_;  // its one connection, once over
  std::optional<hub::HttpResult<hub::ResponseHead>> streamResult_;
};

bool Connection::onHead(const hub::ResponseHead& head) { return owner_.onHead(*this, head); }
bool Connection::onData(const char* data, std::size_t size) { return owner_.onData(*this, data, size); }
bool Connection::keepGoing() { return owner_.keepGoing(*this); }

// Every answer must come from the version of the file being assembled: the
// first strong ETag seen (or the one the record names) is that version's.
// With a digest, the digest decides whether the bytes belong to the file, so
// an answer without a strong ETag passes, and only two strong ETags that
// differ mean the file changed; without a digest nothing else would notice.
bool FileLoop::acceptVersion(const hub::Headers& headers) {
  const std::string etag = strongETag(headers);
  const bool digestKnown = !file_.digest.empty();
  if (etag_.empty()) {
    if (!etag.empty()) {
      etag_ = etag;
      if (!digestKnown) identity_ = "etag:" + etag;
      return true;
    }
    if (digestKnown) return true;
    stop_.set(Why::NoIdentity, "the server names no version of the file");
    return false;
  }
  if (etag == etag_ || (etag.empty() && digestKnown)) return true;
  stop_.set(Why::FileChanged, "the file changed on the server during the download");
  return false;
}

bool FileLoop::keepGoing(const Connection& c) {
  if (stopping()) return false;
  return !scheduler_ || scheduler_->keepGoing(c.slot);
}

bool FileLoop::onHead(Connection& c, const hub::ResponseHead& head) {
  c.headSeen = true;
  // The answer of a request the scheduler no longer runs touches nothing.
  if (scheduler_ && !scheduler_->keepGoing(c.slot)) {
    c.cut = true;
    return false;
  }
  if (head.status == 206 && pieces()) {
    std::int64_t first = 0, last = 0, total = 0;
    auto range = hub::headerValue(head.headers, "Content-Range").value_or("");
    if (!parseContentRange(range, first, last, total) || first != c.range.start || last != c.range.end - 1 ||
        total != file_.size) {
      c.error = fmt::format("unexpected Content-Range {} for bytes {}-{}", quote(escapeControls(range)), c.range.start,
                            c.range.end - 1);
      return false;
    }
    if (!acceptVersion(head.headers)) return false;
    if (c.target.viaHub) resolver_.resolved(head.url, head.authorizationDropped);
    return !stopping();
  }
  if (head.status == 200 && pieces()) {
    // The server sends the whole file whatever was asked: this connection
    // takes it from the first byte, alone; the others are cut.
    if (scheduler_->takenOver()) return false;  // another connection has it
    scheduler_->takeOver(c.slot, context_.clock.now());
    if (hasher_) hasher_->restart();
    writtenBack_.clear();  // the file is written again from byte 0
    const std::string etag = strongETag(head.headers);
    etag_ = etag;
    if (file_.digest.empty()) identity_ = etag.empty() ? "" : "etag:" + etag;
    if (c.target.viaHub) resolver_.resolved(head.url, head.authorizationDropped);
    c.whole = true;
    c.at = 0;
    return !stopping();
  }
  if (head.status == 200) {
    if (!openFolder(c.error)) return false;
    // One stream: the bytes of an earlier attempt in pieces go now, the file
    // before its record.
    ::unlinkat(folder_.get(), partialName_.c_str(), 0);
    ::unlinkat(folder_.get(), recordName_.c_str(), 0);
    UniqueFd fd(::openat(folder_.get(), name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      c.error = errno == ELOOP ? fmt::format("refusing to write through symlink: {}", file_.dest)
                               : sysError("open", file_.dest, errno).message;
      return false;
    }
    fd_ = std::move(fd);
    std::int64_t length = 0;
    std::int64_t expected = 0;
    if (auto value = hub::headerValue(head.headers, "Content-Length"); value && parseInt64(*value, length)) {
      expected = announced_ = length;
    }
    // Nothing is written past what the file is known to hold: the listed
    // size, or else the length of an answer the client did not decode.
    cap_ = file_.size > 0 ? file_.size : announced_;
    if (!file_.digest.empty()) hasher_ = std::make_unique<PrefixHasher>(fd_.get());
    c.whole = true;
    meter_.start(expected, 0);
    return !stopping();
  }
  if (pieces() && addressExpired(head.status) && !c.target.viaHub) {
    c.expired = true;
    return false;
  }
  c.error = fmt::format("HF server returned status: {}", head.statusText);
  c.refused = head.status == 429 || head.status == 503;
  // The wait of this answer, not of an earlier one: a refusal that names
  // none gets the usual retry wait.
  hubWait_ = hub::asksToWait(head.status, head.headers)
                 ? hub::serverWait(head.headers, std::chrono::system_clock::now())
                 : std::nullopt;
  return false;
}

bool FileLoop::onData(Connection& c, const char* data, std::size_t size) {
  if (size > 0 && !write(c, data, size)) return false;
  return keepGoing(c);
}

// What arrived is written even when the attempt is stopping: it is of the
// version being assembled, and a cancelled file keeps it for the next run.
bool FileLoop::write(Connection& c, const char* data, std::size_t size) {
  std::size_t keep = size;
  enum class Over { No, Cut, ReachedEnd, Beyond } over = Over::No;
  if (scheduler_) {
    const Claim claim = scheduler_->claim(c.slot, c.at, static_cast<std::int64_t>(size));
    keep = static_cast<std::size_t>(claim.length);
    over = claim.stop == Claim::Stop::Cut          ? Over::Cut
           : claim.stop == Claim::Stop::ReachedEnd ? Over::ReachedEnd
           : claim.stop == Claim::Stop::Beyond     ? Over::Beyond
                                                   : Over::No;
  } else if (cap_ >= 0 && c.at + static_cast<std::int64_t>(size) > cap_) {
    keep = static_cast<std::size_t>(cap_ - c.at);
    over = Over::Beyond;
  }
  WriteOutcome out;
  if (keep > 0) out = pwriteAll(fd_.get(), data, keep, static_cast<off_t>(c.at));
  if (out.written > 0) {
    const auto end = c.at + static_cast<std::int64_t>(out.written);
    if (scheduler_) scheduler_->wrote(c.slot, c.at, end, context_.clock.now());
    // A chunk that extends the complete prefix is hashed from memory.
    if (hasher_ && hasher_->handed() == c.at) hasher_->offer(data, out.written);
    c.at = end;
    c.gotBytes = true;
    failures_ = 0;
    if (meter_.due()) meter_.update(written());
  }
  if (out.error != 0) {
    writeFailed_ = true;
    c.error = sysError("write", file_.dest, out.error).message;
    if (isOutOfSpace(out.error)) stop_.set(Why::OutOfSpace, c.error);
    return false;
  }
  switch (over) {
    case Over::No:
      return true;
    case Over::Cut:
      c.cut = true;
      return false;
    case Over::ReachedEnd:
      c.reachedEnd = true;
      return false;
    case Over::Beyond:
      c.overflowed = true;
      c.error = c.whole ? fmt::format("server sent more than {} bytes", scheduler_ ? file_.size : cap_)
                        : std::string("server sent more than the range asked for");
      return false;
  }
  return false;
}

// A record may be continued only when it describes this file (size, digest
// or strong ETag) and the partial file as it stands: the same file (inode),
// long enough for every range it lists. Without a digest nothing would catch
// bytes changed behind the record's back, so the file must also be exactly as
// the record left it (size and modification time); with one, the final check
// does, and a file written after the last record (a killed run) continues.
bool FileLoop::belongs(const ProgressRecord& record, const FileState& state) const {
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

bool FileLoop::openPartial(RangeSet& kept, std::string& error) {
  const std::string shownRecord = recordPath(file_.dest);
  auto record = readRecordAt(folder_.get(), recordName_, shownRecord);
  struct stat st {};
  if (record.ok() && ::fstatat(folder_.get(), partialName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
      ::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Earlier versions assembled the file under its own name: that partial
    // file moves to the name of its own, once.
    ::renameat(folder_.get(), name_.c_str(), folder_.get(), partialName_.c_str());
  }
  UniqueFd fd(::openat(folder_.get(), partialName_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    error = errno == ELOOP ? fmt::format("refusing to write through symlink: {}", workPath())
                           : sysError("open", workPath(), errno).message;
    return false;
  }
  fd_ = std::move(fd);
  auto state = fileState(fd_.get());
  if (!state) {
    error = sysError("stat", file_.dest, errno).message;
    return false;
  }
  if (record.ok() && belongs(*record, *state)) {
    kept = record->complete;
    identity_ = record->identity;
    if (identity_.starts_with("etag:")) etag_ = ifRange_ = identity_.substr(5);
    // Bytes past the file's end are no part of it, whatever left them.
    if (state->size > file_.size && ::ftruncate(fd_.get(), file_.size) != 0) {
      error = sysError("truncate", file_.dest, errno).message;
      return false;
    }
  } else {
    identity_ = file_.digest.empty() ? "" : "sha256:" + file_.digest;
    if (::ftruncate(fd_.get(), 0) != 0) {
      error = sysError("truncate", file_.dest, errno).message;
      return false;
    }
  }
  return true;
}

bool FileLoop::openFolder(std::string& error) {
  auto folder = openDestinationFolder(dirName(file_.dest));
  if (!folder) {
    error = folder.error().message;
    return false;
  }
  folder_ = std::move(*folder);
  return true;
}

bool FileLoop::setUp(std::string& error) {
  // A stream makes its folder only once the answer is there.
  if (!pieces()) return true;
  if (!openFolder(error)) return false;

  RangeSet kept;
  if (!openPartial(kept, error)) return false;
  SchedulerSettings settings;
  settings.size = file_.size;
  settings.pieceSize = context_.pieceSize;
  settings.adapt = context_.connections == adaptConnections;
  settings.connections = settings.adapt ? context_.tuning.startConnections : context_.connections;
  settings.tuning = context_.tuning;
  scheduler_.emplace(settings, kept, context_.clock.now());
  keptAtStart_ = kept.total();
  if (!file_.digest.empty()) {
    hasher_ = std::make_unique<PrefixHasher>(fd_.get());
    hasher_->advance(kept.prefix());
  }
  // The record exists before the first byte, so a partial file is never
  // taken for a complete one.
  if (auto saved = saveRecord(); !saved) {
    error = saved.error().message;
    return false;
  }
  lastSave_ = std::chrono::steady_clock::now();
  if (file_.firstAttempt && kept.total() > 0) {
    printFlushed(
        fmt::format("Resuming {}: {} of {} kept\n", file_.path, formatSize(kept.total()), formatSize(file_.size)));
  }
  meter_.start(file_.size, kept.total());
  return true;
}

// Starts a request on every free slot the scheduler has work for.
void FileLoop::startConnections() {
  if (!scheduler_) {
    if (!streamStarted_) {
      streamStarted_ = true;
      startConnection(0);
    }
    return;
  }
  for (int slot = 0; static_cast<int>(connections_.size()) < scheduler_->wanted() && slot < maxConnections; ++slot) {
    if (connections_.contains(slot)) continue;
    if (!startConnection(slot)) break;
  }
}

// False when there is nothing for the slot now.
bool FileLoop::startConnection(int slot) {
  hub::Request request;
  ByteRange range{0, file_.size};
  Resolver::Target target;
  if (scheduler_) {
    // Until the first answer names the address, the others wait for it.
    if (!resolver_.target(target)) return false;
    auto next = scheduler_->next(slot, context_.clock.now());
    if (!next) {
      if (target.viaHub) resolver_.resolveFailed();
      return false;
    }
    range = *next;
    request.url = target.url;
    for (const auto& header : file_.request.headers) {
      // The token goes only where the hub's redirects would have taken it.
      if (!target.sendAuth && lowerASCII(header.first) == "authorization") continue;
      request.headers.push_back(header);
    }
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", range.start, range.end - 1));
    if (!ifRange_.empty()) request.headers.emplace_back("If-Range", ifRange_);
  } else {
    request = file_.request;
  }
  auto connection = std::make_unique<Connection>(*this, slot, range, target);
  Connection& c = *connection;
  connections_[slot] = std::move(connection);
  auto exchange = loop_->add(request, c);
  if (!exchange) {
    endConnection(c, exchange.error());
    return false;
  }
  c.exchange = *exchange;
  byExchange_[c.exchange] = &c;
  return true;
}

// The exchange is over: what it leaves goes back to the scheduler, and what
// went wrong counts, unless the scheduler had stopped running it.
void FileLoop::endConnection(Connection& c, const hub::HttpResult<hub::ResponseHead>& result) {
  if (pieces()) endPiece(c, result);
  if (c.exchange >= 0) byExchange_.erase(c.exchange);
  if (!pieces()) {
    // Kept for finishStream(): the stream's only connection.
    streamResult_ = result;
    streamEnded_ = std::move(connections_[c.slot]);
  }
  connections_.erase(c.slot);
}

std::int64_t FileLoop::written() const {
  if (scheduler_) return scheduler_->done().total();
  if (!connections_.empty()) return connections_.begin()->second->at;
  return streamEnded_ ? streamEnded_->at : 0;
}

void FileLoop::endPiece(Connection& c, const hub::HttpResult<hub::ResponseHead>& result) {
  const auto now = context_.clock.now();
  if (c.target.viaHub) resolver_.resolveFailed();  // nothing when it was found
  const bool cut = !scheduler_->keepGoing(c.slot);
  scheduler_->release(c.slot, now);
  if (c.whole) {
    // An answer that goes on past the file's size is not the file, however
    // much of it is on disk; what it wrote goes.
    if (c.overflowed) {
      overlong_ = true;
      stop_.set(Why::WrongAnswer, c.error);
      return;
    }
    // Nobody can continue a whole-body answer that broke off.
    if (!scheduler_->complete()) {
      stop_.set(Why::Failed, !c.error.empty() ? c.error
                             : result.ok()    ? fmt::format("incomplete download: got {} of {} bytes", c.at, file_.size)
                                              : result.error().message);
    }
    return;
  }
  if (stop_.stopped() || c.reachedEnd || c.cut || (cut && c.error.empty())) return;
  if (result.ok() && c.at == c.range.end) return;
  if (!result.ok() && result.error().kind == hub::FailureKind::BadRequest) {
    stop_.set(Why::BadRequest, result.error().message);
    return;
  }
  if (c.expired) {
    if (!resolver_.expired(c.target.generation)) stop_.set(Why::AddressExpired, "download address expired");
    return;
  }
  lastFailure_ = !c.error.empty() ? c.error
                 : result.ok()    ? fmt::format("incomplete download: got {} of {} bytes", c.at - c.range.start,
                                                c.range.end - c.range.start)
                                  : result.error().message;
  // This machine is short of memory or descriptors: no other request would
  // fare better now.
  if (!result.ok() && result.error().kind == hub::FailureKind::Local) {
    stop_.set(Why::Failed, lastFailure_);
    return;
  }
  // A request that brought bytes made progress: the budget starts again.
  if (c.gotBytes) return;
  if (c.refused || !c.headSeen) {
    // A server that refuses a request (busy, or closing the connection
    // before any answer) gets one connection fewer from this file, and the
    // others go on.
    scheduler_->refused();
    if (connections_.size() > 1) return;
    if (c.refused) {
      // Nothing else runs: the attempt ends, and the retry waits as asked.
      stop_.set(Why::RateLimited, lastFailure_, hubWait_);
      return;
    }
  }
  // A few failures without progress are normal on a long download; many
  // mean the attempt has failed, and the retry loop's wait should come first.
  if (++failures_ > scheduler_->wanted() + 2) stop_.set(Why::Failed, lastFailure_);
}

// Ends the exchanges the scheduler no longer runs, or every one once the
// attempt stops.
void FileLoop::cutConnections() {
  std::vector<Connection*> ending;
  for (auto& [slot, c] : connections_) {
    // A whole-body answer runs to its end even once every byte is there:
    // one that goes on past the file's size is not the file.
    if (stop_.stopped() || (scheduler_ && (!scheduler_->keepGoing(slot) || (scheduler_->complete() && !c->whole))))
      ending.push_back(c.get());
  }
  for (Connection* c : ending) {
    if (c->exchange >= 0) loop_->remove(c->exchange);
    c->cut = c->cut || !stop_.stopped();
    endConnection(*c, hub::HttpError{hub::FailureKind::Aborted, "aborted by the receiver"});
  }
}

// The periodic look: the scheduler's hand-overs and connection count, the
// digest, the progress line, write-back and the record.
void FileLoop::lookAround() {
  // As often as bytes come, but no more often than the tick.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLook_ < tick) return;
  lastLook_ = now;
  if (scheduler_) {
    if (!stop_.stopped()) scheduler_->tick(context_.clock.now(), scheduler_->wanted());
    if (hasher_) hasher_->advance(scheduler_->done().prefix());
  } else if (hasher_) {
    hasher_->advance(written());  // what did not fit in the blocks, read back
  }
  startWriteBack();
  if (scheduler_ && now - lastSave_ > recordInterval) {
    (void)saveRecord();
    lastSave_ = now;
  }
}

Status FileLoop::saveRecord() {
  ProgressRecord record;
  record.size = file_.size;
  record.identity = identity_;
  record.complete = scheduler_->done();
  // Without a digest nothing would notice ranges that a power cut lost, so
  // they must be on disk before a record says they are. With one, the final
  // check does notice, and the flush every half second would slow a fast
  // download to the disk's pace.
  if (file_.digest.empty() && ::fdatasync(fd_.get()) != 0) return sysError("sync", file_.dest, errno);
  auto state = fileState(fd_.get());
  if (!state) return sysError("stat", file_.dest, errno);
  record.file = *state;
  return writeRecordAt(folder_.get(), recordName_, record, recordPath(file_.dest));
}

// Starts write-back of every byte that arrived since the last look, wherever
// in the file, so the flush at the end of a large file has little left to do.
void FileLoop::startWriteBack() {
  if (!fd_) return;
  RangeSet stream;
  if (!scheduler_) stream.add(0, written());
  const RangeSet& done = scheduler_ ? scheduler_->done() : stream;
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

AttemptOutcome FileLoop::run() {
  try {
    return runLoop();
  } catch (const std::bad_alloc&) {
    // Short of memory anywhere in the loop: the attempt ends here, and what
    // is complete stays with its record for the next one. The exchanges go
    // before the connections they write to.
    loop_.reset();
    connections_.clear();
    byExchange_.clear();
    hasher_.reset();
    bool progressed = false;
    try {
      if (scheduler_ && fd_) {
        (void)saveRecord();
        progressed = scheduler_->done().total() > keptAtStart_;
      }
    } catch (const std::bad_alloc&) {
      // No record this time: the partial file is started again.
    }
    return {Next::Retry, "out of memory", 0, std::nullopt, progressed};
  }
}

AttemptOutcome FileLoop::runLoop() {
  std::string error;
  if (!setUp(error)) return {Next::Retry, error};
  loop_ = context_.transfers.transferLoop();

  for (;;) {
    if (!stopping()) startConnections();
    meter_.setConnections(static_cast<int>(connections_.size()));
    cutConnections();
    if (connections_.empty()) {
      if (stop_.stopped() || !scheduler_ || scheduler_->complete()) break;
      // Nothing in flight, nothing could be started, and bytes are missing:
      // nothing would ever move again.
      stop_.set(Why::Failed, "stuck: no piece in flight and none to fetch [this is a bug]");
      break;
    }
    for (auto& ended : loop_->wait(tick)) {
      auto it = byExchange_.find(ended.id);
      if (it == byExchange_.end()) continue;
      endConnection(*it->second, ended.result);
    }
    lookAround();
    // Every exchange is over and nothing is missing: a cancel that comes now
    // finds nothing left to stop.
    if (connections_.empty() && (!scheduler_ || scheduler_->complete())) break;
  }
  loop_.reset();
  return finish();
}

void FileLoop::dropPartial() {
  // The file before its record: a record never outlives the bytes it names.
  ::unlinkat(folder_.get(), partialName_.c_str(), 0);
  ::unlinkat(folder_.get(), recordName_.c_str(), 0);
}

AttemptOutcome FileLoop::keep(Next next, std::string error) {
  hasher_.reset();
  if (overlong_) {
    dropPartial();
  } else {
    (void)saveRecord();
  }
  return {next, std::move(error), 0, stop_.wait(), !overlong_ && scheduler_->done().total() > keptAtStart_};
}

AttemptOutcome FileLoop::finish() { return pieces() ? finishPieces() : finishStream(); }

std::optional<Result<std::string>> FileLoop::awaitDigest(std::int64_t size) {
  hasher_->advance(size);
  // A resumed prefix or a link faster than the digest can leave much to
  // hash: a Ctrl-C ends that wait.
  while (!hasher_->waitHashed(std::chrono::milliseconds(100))) {
    if (stopping()) return std::nullopt;
  }
  return hasher_->digest(size, file_.dest);
}

AttemptOutcome FileLoop::finishPieces() {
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
      hasher_.reset();
      dropPartial();
      return {Next::Retry, stop_.message()};
    case Why::NoIdentity:
      return {Next::Stream, stop_.message()};
    case Why::None:
      break;
  }
  // Never a file of another length under the final name, whatever a record
  // or a server claimed.
  auto state = fileState(fd_.get());
  if (!state || state->size != file_.size) {
    hasher_.reset();
    dropPartial();
    return {Next::Retry, fmt::format("incomplete download: got {} of {} bytes", state ? state->size : 0, file_.size)};
  }
  // The file is on disk before it may be renamed to its final name; the
  // digest's last bytes are hashed meanwhile.
  const bool synced = ::fsync(fd_.get()) == 0;
  const int syncError = errno;
  std::optional<Result<std::string>> digest;
  if (hasher_) {
    digest = awaitDigest(file_.size);
    if (!digest) return keep(Next::Stop, stop_.message());
    hasher_.reset();
  }
  if (!synced) return {Next::Retry, sysError("sync", file_.dest, syncError).message, 0, std::nullopt, true};
  if (digest && (!digest->ok() || **digest != file_.digest)) {
    dropPartial();
    return {Next::Retry, "hash mismatch or computation error"};
  }
  if (auto refused = refuseBrokenModel(context_, fd_.get(), file_.size, file_.path, digest.has_value())) {
    dropPartial();
    return {Next::Retry, std::move(*refused)};
  }
  if (::renameat(folder_.get(), partialName_.c_str(), folder_.get(), name_.c_str()) != 0) {
    return {Next::Retry, sysError("rename", workPath(), file_.dest, errno).message, 0, std::nullopt, true};
  }
  ::unlinkat(folder_.get(), recordName_.c_str(), 0);
  return {Next::Done, "", file_.size};
}

AttemptOutcome FileLoop::finishStream() {
  Connection* c = streamEnded_.get();
  const hub::HttpResult<hub::ResponseHead> result =
      streamResult_ ? *streamResult_ : hub::HttpError{hub::FailureKind::Local, "no response from server"};
  if (!result.ok() && result.error().kind == hub::FailureKind::BadRequest && !(c && c->headSeen)) {
    return {Next::Stop, result.error().message};
  }
  const bool cancelled = stop_.why() == Why::Cancelled;
  // On disk before it can be renamed to its final name, so a power cut never
  // leaves that name on missing bytes; a failed close may mean lost data.
  std::string closeError;
  if (fd_ && !writeFailed_ && !cancelled && ::fsync(fd_.get()) != 0) {
    writeFailed_ = true;
    closeError = sysError("sync", file_.dest, errno).message;
  }
  if (cancelled) {
    hasher_.reset();
    (void)fd_.close();
    return {Next::Stop, "download cancelled"};
  }
  if (!meter_.started()) {
    const std::string error = c && !c->error.empty() ? c->error
                              : !result.ok()         ? result.error().message
                                                     : "no response from server";
    return {Next::Retry, error, 0, hubWait_};
  }
  // A full disk does not get better by fetching again: stop, and keep what
  // was written.
  if (stop_.why() == Why::OutOfSpace) {
    hasher_.reset();
    (void)fd_.close();
    return {Next::Stop, stop_.message()};
  }
  const std::int64_t written = c ? c->at : 0;
  // A write error outranks the read error of the same pass.
  std::string error = c && !c->error.empty() ? c->error : closeError;
  if (error.empty() && !result.ok()) error = result.error().message;
  bool incomplete = false;
  if (error.empty()) {
    error = incompleteReason(written, announced_, file_.size);
    incomplete = !error.empty();
  }
  const bool overflowed = c && c->overflowed;
  // A server that sent more than the file sent bytes that are not the
  // file's: none of them stays, or a later run would take a file of the
  // right size for the model.
  if (overflowed) ::unlinkat(folder_.get(), name_.c_str(), 0);

  // An empty answer that ended well is checked too: it stands for the file
  // only when the digest is the one of no bytes. One that broke off before
  // its first byte keeps its own reason.
  if (hasher_ && !incomplete && !overflowed && (written > 0 || error.empty())) {
    // After a failed write the bytes handed to the file system may not all
    // be there: the file is read back.
    if (writeFailed_) hasher_->restart();
    auto digest = awaitDigest(written);
    if (!digest) {
      hasher_.reset();
      (void)fd_.close();
      return {Next::Stop, "download cancelled"};
    }
    if (!digest->ok() || **digest != file_.digest) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
      error = "hash mismatch or computation error";
    }
  }
  if (error.empty() && !overflowed) {
    if (auto refused = refuseBrokenModel(context_, fd_.get(), written, file_.path, hasher_ != nullptr)) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
      error = std::move(*refused);
    }
  }
  hasher_.reset();
  if (int closed = fd_.close(); closed != 0 && error.empty()) error = sysError("close", file_.dest, closed).message;
  if (!error.empty()) return {Next::Retry, error, 0, hubWait_};
  return {Next::Done, "", written};
}

}  // namespace

std::unique_ptr<Attempt> makeFileAttempt(const DownloadContext& context, const FileJob& file,
                                         const QuantProgress& quant, Way way) {
  return std::make_unique<FileLoop>(context, file, quant, way);
}

}  // namespace tavix::download
