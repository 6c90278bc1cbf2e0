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
#include "download/partial_file.h"
#include "download/policy.h"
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
  std::int64_t at;           // where its next byte goes
  bool headSeen = false;     // the final answer's head arrived
  bool whole = false;        // the answer is the whole file, from byte 0
  bool gotBytes = false;     // it wrote bytes
  bool expired = false;      // the resolved address refused it as expired
  bool cut = false;          // the scheduler gave its piece to another connection
  bool reachedEnd = false;   // it wrote up to its piece's end, which was moved down
  bool overflowed = false;   // the server sent more than was asked for
  bool refused = false;      // the server would not serve it now (429, 503)
  bool wrongAnswer = false;  // its head or body did not fit the request
  long status = 0;           // the final answer's status
  int writeError = 0;        // errno of its failed write
  std::string error;         // its own failure, when the exchange's is not the one to tell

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
        recordName_(baseName(recordPath(file.dest))) {
    policy_ = file.policy;
    if (policy_ == nullptr) {
      ownPolicy_.emplace(filePolicySettings(context, way == Way::Pieces, file.size), context.clock.now());
      policy_ = &*ownPolicy_;
    }
  }

  AttemptOutcome run() override;

  bool onHead(Connection& c, const hub::ResponseHead& head);
  bool onData(Connection& c, const char* data, std::size_t size);
  bool keepGoing(const Connection& c);

 private:
  bool pieces() const { return way_ == Way::Pieces; }
  // The name the bytes are written under in the folder, and its path.

  AttemptOutcome runLoop();
  bool setUp(std::string& error);
  bool openFolder(std::string& error);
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
  // Records what is on disk (synced first without a digest). A failed sync
  // ends the attempt: what it covered counts as lost.
  void saveRecord();
  void startWriteBack();
  // Stops the attempt for why, with the kind of failure behind it; the first
  // reason wins.
  void stopFor(Why why, ExchangeEnd cause, std::string message,
               std::optional<std::chrono::seconds> wait = std::nullopt) {
    if (stop_.set(why, std::move(message), wait)) cause_ = cause;
  }
  // The outcome of an attempt that did not finish the file.
  AttemptOutcome ended(Next next, std::string error, bool progressed = false);
  int fileFd() const { return partial_ ? partial_->fd() : fd_.get(); }
  AttemptOutcome keep(Next next, std::string error);
  // Removes the partial file and its record: the file keeps nothing now.
  void dropPartial() {
    partial_->drop();
    policy_->kept(context_.clock.now(), 0);
  }
  // Syncs every byte of the partial file; false (and the stop set) when that failed.
  bool syncAll();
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

  FilePolicy* policy_ = nullptr;
  std::optional<FilePolicy> ownPolicy_;
  std::optional<PartialFile> partial_;  // in pieces: the file being assembled
  StopReason stop_;
  ExchangeEnd cause_ = ExchangeEnd::NetworkFailure;  // behind the stop
  bool syncFailed_ = false;  // the record went back to the last good sync; nothing more is recorded
  std::optional<PieceScheduler> scheduler_;
  std::unique_ptr<PrefixHasher> hasher_;  // with a digest to check
  std::unique_ptr<hub::TransferLoop> loop_;
  std::map<int, std::unique_ptr<Connection>> connections_;  // by slot: the exchanges running
  std::map<int, Connection*> byExchange_;

  std::string etag_;       // the strong ETag every answer must carry; empty until one is seen
  std::string ifRange_;    // the ETag a resumed file without a digest belongs to
  bool overlong_ = false;  // a whole-body answer went on past the file's size
  // The last exchange's failure since bytes last arrived; empty when none.
  std::string lastFailure_;
  std::int64_t keptAtStart_ = 0;
  RangeSet writtenBack_;  // ranges whose write-back has started
  std::chrono::steady_clock::time_point lastSave_{}, lastLook_{};
  TimePoint lastSaveAt_{}, lastLookAt_{};  // the same on the download's clock

  // A stream's own figures.
  UniqueFd folder_;  // the destination's folder: every name is looked up in it
  UniqueFd fd_;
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
      if (!digestKnown) partial_->setIdentity("etag:" + etag);
      return true;
    }
    if (digestKnown) return true;
    stopFor(Why::NoIdentity, ExchangeEnd::WrongAnswer, "the server names no version of the file");
    return false;
  }
  if (etag == etag_ || (etag.empty() && digestKnown)) return true;
  stopFor(Why::FileChanged, ExchangeEnd::WrongAnswer, "the file changed on the server during the download");
  return false;
}

bool FileLoop::keepGoing(const Connection& c) {
  if (stopping()) return false;
  return !scheduler_ || scheduler_->keepGoing(c.slot);
}

bool FileLoop::onHead(Connection& c, const hub::ResponseHead& head) {
  c.headSeen = true;
  c.status = head.status;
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
      c.wrongAnswer = true;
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
    if (file_.digest.empty()) partial_->setIdentity(etag.empty() ? "" : "etag:" + etag);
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
  if (keep > 0) out = pwriteAll(fileFd(), data, keep, static_cast<off_t>(c.at));
  if (out.written > 0) {
    const auto end = c.at + static_cast<std::int64_t>(out.written);
    if (scheduler_) scheduler_->wrote(c.slot, c.at, end, context_.clock.now());
    // A chunk that extends the complete prefix is hashed from memory.
    if (hasher_ && hasher_->handed() == c.at) hasher_->offer(data, out.written);
    c.at = end;
    c.gotBytes = true;
    policy_->bytesArrived();
    lastFailure_.clear();
    if (meter_.due()) meter_.update(written());
  }
  if (out.error != 0) {
    writeFailed_ = true;
    c.writeError = out.error;
    c.error = sysError("write", file_.dest, out.error).message;
    if (isOutOfSpace(out.error)) stopFor(Why::OutOfSpace, ExchangeEnd::OutOfSpace, c.error);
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
      c.wrongAnswer = true;
      c.error = c.whole ? fmt::format("server sent more than {} bytes", scheduler_ ? file_.size : cap_)
                        : std::string("server sent more than the range asked for");
      return false;
  }
  return false;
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
  partial_.emplace(file_.dest, context_.syncFile);
  auto opened = partial_->open(file_.size, file_.digest);
  if (!opened) {
    error = opened.error().message;
    return false;
  }
  const RangeSet& kept = *opened;
  if (partial_->identity().starts_with("etag:")) etag_ = ifRange_ = partial_->identity().substr(5);
  SchedulerSettings settings;
  settings.size = file_.size;
  settings.pieceSize = context_.pieceSize;
  settings.adapt = context_.connections == adaptConnections;
  settings.connections = settings.adapt ? context_.tuning.startConnections : context_.connections;
  settings.tuning = context_.tuning;
  scheduler_.emplace(settings, kept, context_.clock.now());
  keptAtStart_ = kept.total();
  policy_->kept(context_.clock.now(), keptAtStart_);
  if (!file_.digest.empty()) {
    hasher_ = std::make_unique<PrefixHasher>(partial_->fd());
    hasher_->advance(kept.prefix());
  }
  // The record exists before the first byte, so a partial file is never
  // taken for a complete one.
  if (auto saved = partial_->save(kept, file_.size, false); !saved) {
    error = saved.error().message;
    return false;
  }
  lastSave_ = std::chrono::steady_clock::now();
  lastSaveAt_ = context_.clock.now();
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
    // Never more requests than the file's ceiling, whatever the server does.
    const auto now = context_.clock.now();
    if (policy_->requestAllowedAt(now) > now) return false;
    // Until the first answer names the address, the others wait for it.
    if (!resolver_.target(target)) return false;
    // A range that failed waits for its own turn.
    auto next = scheduler_->next(slot, now, [&](std::int64_t start) { return policy_->rangeDue(start, now); });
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
    policy_->requested(now);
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
      stopFor(Why::WrongAnswer, ExchangeEnd::WrongAnswer, c.error);
      return;
    }
    // Nobody can continue a whole-body answer that broke off.
    if (!scheduler_->complete()) {
      stopFor(Why::Failed, ExchangeEnd::NetworkFailure,
              !c.error.empty() ? c.error
              : result.ok()    ? fmt::format("incomplete download: got {} of {} bytes", c.at, file_.size)
                               : result.error().message);
    }
    return;
  }
  if (stop_.stopped()) return;
  ExchangeFacts facts;
  facts.cut = c.cut || (cut && c.error.empty());
  facts.complete = c.reachedEnd || c.at == c.range.end;
  facts.status = c.status;
  facts.statusAsked = c.status == 206;
  facts.viaHub = c.target.viaHub;
  if (!result.ok()) facts.failure = result.error().kind;
  facts.wrongAnswer = c.wrongAnswer;
  facts.writeError = c.writeError;
  ExchangeReport report;
  report.end = classify(facts);
  report.from = c.range.start;
  report.resumeAt = c.at;
  report.answered = c.headSeen;
  report.connections = scheduler_->wanted();
  report.othersRunning = static_cast<int>(connections_.size()) - 1;
  if (report.end == ExchangeEnd::AddressExpired) report.renewable = resolver_.expired(c.target.generation);
  const ExchangeAction action = policy_->exchangeEnded(report, now);
  if (action.lowerConnections) scheduler_->refused();
  const bool failed = report.end != ExchangeEnd::Whole && report.end != ExchangeEnd::Cut;
  if (!failed) return;
  std::string reason = !c.error.empty() ? c.error
                       : result.ok()    ? fmt::format("incomplete download: got {} of {} bytes", c.at - c.range.start,
                                                      c.range.end - c.range.start)
                                        : result.error().message;
  if (action.what == ExchangeAction::Do::Nothing || action.what == ExchangeAction::Do::RetryRange) {
    lastFailure_ = std::move(reason);
    return;
  }
  if (action.what == ExchangeAction::Do::GiveUp) {
    stopFor(report.end == ExchangeEnd::OutOfSpace ? Why::OutOfSpace : Why::BadRequest, report.end, std::move(reason));
  } else if (report.end == ExchangeEnd::Refused) {
    // Nothing else runs: the attempt ends, and the retry waits as asked.
    stopFor(Why::RateLimited, report.end, std::move(reason), hubWait_);
  } else if (report.end == ExchangeEnd::AddressExpired) {
    stopFor(Why::AddressExpired, report.end, "download address expired");
  } else {
    stopFor(report.end == ExchangeEnd::LocalFailure && c.writeError != 0 ? Why::DiskFailed : Why::Failed, report.end,
            std::move(reason));
  }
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
// digest, the progress line, write-back, the record, and whether the file
// still gains enough to go on.
void FileLoop::lookAround() {
  // As often as bytes come, but no more often than the tick, on the
  // monotonic clock or the download's (which tests move by hand).
  const auto now = std::chrono::steady_clock::now();
  const auto at = context_.clock.now();
  if (now - lastLook_ < tick && at - lastLookAt_ < tick) return;
  lastLook_ = now;
  lastLookAt_ = at;
  if (scheduler_) {
    // Only the connections that run count: while the first request finds
    // the address, the others wait, and that lone request is not a piece
    // to hand over.
    if (!stop_.stopped() && resolver_.found()) {
      scheduler_->tick(context_.clock.now(), static_cast<int>(connections_.size()));
    }
    if (hasher_) hasher_->advance(scheduler_->done().prefix());
  } else if (hasher_) {
    hasher_->advance(written());  // what did not fit in the blocks, read back
  }
  startWriteBack();
  if (scheduler_ && (now - lastSave_ > recordInterval || at - lastSaveAt_ > recordInterval)) {
    saveRecord();
    lastSave_ = now;
    lastSaveAt_ = at;
    if (auto reason = policy_->outOfPatience(context_.clock.now()); reason && !stop_.stopped()) {
      // A range failing over and over while nothing else arrives is why
      // the file kept too little: the message names it.
      stopFor(Why::GaveUp, ExchangeEnd::NetworkFailure,
              "download failed: " + *reason + (lastFailure_.empty() ? "" : ": " + lastFailure_));
    }
  }
}

void FileLoop::saveRecord() {
  if (syncFailed_) return;
  // Without a digest nothing would notice ranges that a power cut lost, so
  // they must be on disk before a record says they are. With one, the final
  // check does notice, and the flush every half second would slow a fast
  // download to the disk's pace.
  auto saved = partial_->save(scheduler_->done(), file_.size, file_.digest.empty());
  if (saved) {
    policy_->kept(context_.clock.now(), scheduler_->done().total());
    return;
  }
  const DiskError& failed = saved.error();
  if (failed.error == 0) return;  // the record alone: the next save tries again
  // The bytes since the last good sync count as lost, and the record says
  // so now: fetching on would only pile up more of them.
  syncFailed_ = true;
  policy_->kept(context_.clock.now(), partial_->synced().total());
  if (isOutOfSpace(failed.error)) {
    stopFor(Why::OutOfSpace, ExchangeEnd::OutOfSpace, failed.message);
  } else {
    stopFor(Why::DiskFailed, ExchangeEnd::LocalFailure, failed.message);
  }
}

// Starts write-back of every byte that arrived since the last look, wherever
// in the file, so the flush at the end of a large file has little left to do.
void FileLoop::startWriteBack() {
  if (fileFd() < 0) return;
  RangeSet stream;
  if (!scheduler_) stream.add(0, written());
  const RangeSet& done = scheduler_ ? scheduler_->done() : stream;
  for (auto [start, end] : done.ranges()) {
    for (auto [gapStart, gapEnd] : writtenBack_.missing(end)) {
      const std::int64_t from = std::max(gapStart, start);
      const std::int64_t to = std::min(gapEnd, end);
      if (from >= to) continue;
      ::sync_file_range(fileFd(), from, to - from, SYNC_FILE_RANGE_WRITE);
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
      if (scheduler_ && partial_) {
        saveRecord();
        progressed = !syncFailed_ && scheduler_->done().total() > keptAtStart_;
      }
    } catch (const std::bad_alloc&) {
      // No record this time: the partial file is started again.
    }
    return ended(Next::Retry, "out of memory", progressed);
  }
}

AttemptOutcome FileLoop::runLoop() {
  std::string error;
  if (!setUp(error)) {
    // The folder or the partial file of this machine: fetching again is no cure.
    cause_ = ExchangeEnd::LocalFailure;
    return ended(Next::Retry, error);
  }
  loop_ = context_.transfers.transferLoop();

  for (;;) {
    // Cut connections end before new ones start: a cut one may still hold
    // the request that finds the address.
    cutConnections();
    if (!stopping()) startConnections();
    meter_.setConnections(static_cast<int>(connections_.size()));
    if (connections_.empty()) {
      if (stop_.stopped() || !scheduler_ || scheduler_->complete()) break;
      // Nothing runs: a failed range waits for its turn, or the ceiling for
      // the next request. A Ctrl-C ends the wait.
      const auto now = context_.clock.now();
      std::optional<TimePoint> until = policy_->nextRangeDue(now);
      if (const TimePoint allowed = policy_->requestAllowedAt(now); allowed > now) until = allowed;
      if (until) {
        // At least a tick: a range that is due but could not start must not
        // turn the loop without a pause.
        const auto pause = std::max<std::chrono::steady_clock::duration>(*until - now, tick);
        if (!context_.clock.sleep(pause, context_.cancel)) (void)stopping();
        lookAround();
        continue;
      }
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
    // The slots that just came free are filled before the look counts the
    // connections that run. (A cancel is looked at once the loop goes round:
    // one that comes after the last byte finds nothing left to stop.)
    if (scheduler_ && !stop_.stopped()) startConnections();
    lookAround();
    // Every exchange is over and nothing is missing: a cancel that comes now
    // finds nothing left to stop.
    if (connections_.empty() && (!scheduler_ || scheduler_->complete())) break;
  }
  loop_.reset();
  return finish();
}

AttemptOutcome FileLoop::ended(Next next, std::string error, bool progressed) {
  AttemptOutcome outcome{next, std::move(error), 0, stop_.wait(), progressed};
  outcome.cause = cause_;
  outcome.localFailure = cause_ == ExchangeEnd::LocalFailure;
  outcome.fileChanged = stop_.why() == Why::FileChanged;
  return outcome;
}

AttemptOutcome FileLoop::keep(Next next, std::string error) {
  hasher_.reset();
  if (overlong_) {
    dropPartial();
    return ended(next, std::move(error));
  }
  saveRecord();
  const std::int64_t kept = syncFailed_ ? partial_->synced().total() : scheduler_->done().total();
  return ended(next, std::move(error), kept > keptAtStart_);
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
    case Why::GaveUp:
      return keep(Next::Stop, stop_.message());
    case Why::RateLimited:
    case Why::AddressExpired:
    case Why::Failed:
    case Why::DiskFailed:
      return keep(Next::Retry, stop_.message());
    case Why::FileChanged:
    case Why::WrongAnswer:
      // What is on disk is of another version: the next attempt starts over.
      hasher_.reset();
      dropPartial();
      return ended(Next::Retry, stop_.message());
    case Why::NoIdentity:
      return {Next::Stream, stop_.message()};
    case Why::None:
      break;
  }
  // Never a file of another length under the final name, whatever a record
  // or a server claimed.
  auto state = partial_->state();
  if (!state || state->size != file_.size) {
    hasher_.reset();
    dropPartial();
    return ended(Next::Retry,
                 fmt::format("incomplete download: got {} of {} bytes", state ? state->size : 0, file_.size));
  }
  // Every byte on disk, and a record that says so, before the digest's last
  // bytes are awaited: a run killed meanwhile fetches nothing again. A
  // failed sync loses what it covered, and the record says so.
  saveRecord();
  if (syncFailed_ || !syncAll()) return keep(Next::Retry, stop_.message());
  if (hasher_) {
    auto digest = awaitDigest(file_.size);
    if (!digest) return keep(Next::Stop, stop_.message());
    hasher_.reset();
    if (!digest->ok() || **digest != file_.digest) {
      dropPartial();
      cause_ = ExchangeEnd::WrongAnswer;
      return ended(Next::Retry, "hash mismatch or computation error");
    }
  }
  // A file that begins like a model must read as one before it gets its name.
  if (auto refused = refuseBrokenModel(context_, partial_->fd(), file_.size, file_.path, !file_.digest.empty())) {
    dropPartial();
    cause_ = ExchangeEnd::WrongAnswer;
    return ended(Next::Retry, std::move(*refused));
  }
  // The file is complete and verified: here, and only here, it gets its name.
  if (auto committed = partial_->commit(); !committed) {
    cause_ = ExchangeEnd::LocalFailure;
    policy_->kept(context_.clock.now(), 0);
    return ended(Next::Retry, committed.error().message);
  }
  return {Next::Done, "", file_.size};
}

bool FileLoop::syncAll() {
  auto synced = partial_->syncAll(file_.size);
  if (synced) return true;
  syncFailed_ = true;
  if (isOutOfSpace(synced.error().error)) {
    stopFor(Why::OutOfSpace, ExchangeEnd::OutOfSpace, synced.error().message);
  } else {
    stopFor(Why::DiskFailed, ExchangeEnd::LocalFailure, synced.error().message);
  }
  return false;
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
  if (error.empty()) error = incompleteReason(written, announced_, file_.size);
  const bool overflowed = c && c->overflowed;
  // A server that sent more than the file sent bytes that are not the
  // file's: none of them stays, or a later run would take a file of the
  // right size for the model.
  if (overflowed) ::unlinkat(folder_.get(), name_.c_str(), 0);

  if (hasher_ && !error.empty()) {
    // The transfer's own failure is the cause to tell, not the digest of
    // what it left; and what it left is not the file.
    if (!overflowed) ::unlinkat(folder_.get(), name_.c_str(), 0);
  } else if (hasher_) {
    // An empty answer that ended well is checked too: it stands for the
    // file only when the digest is the one of no bytes.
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
