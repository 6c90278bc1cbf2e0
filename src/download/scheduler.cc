#include "download/scheduler.h"

#include <algorithm>
#include <vector>

namespace tavix::download {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Below this a piece's rate is not yet known.
constexpr double rateAfterSeconds = 0.25;

}  // namespace

PieceScheduler::Plan::Plan(std::vector<ByteRange> gaps, std::int64_t step, std::int64_t floor, std::int64_t spread)
    : gaps_(std::move(gaps)), step_(step), floor_(floor), spread_(std::max<std::int64_t>(spread, 1)) {
  for (const ByteRange& gap : gaps_) cursor_.left += gap.end - gap.start;
  if (!gaps_.empty()) cursor_.at = gaps_.front().start;
}

ByteRange PieceScheduler::Plan::pieceAt(const Cursor& c) const {
  const ByteRange& gap = gaps_[c.gap];
  if (step_ == 0) return {c.at, gap.end};
  // Towards the end the pieces get smaller, down to the floor, so that the
  // connections run out of work at about the same moment.
  const std::int64_t size = std::max(floor_, std::min(step_, c.left / spread_));
  return {c.at, c.at + std::min(size, gap.end - c.at)};
}

void PieceScheduler::Plan::advance(Cursor& c) const {
  const ByteRange piece = pieceAt(c);
  c.left -= piece.end - piece.start;
  c.at = piece.end;
  if (c.at >= gaps_[c.gap].end && ++c.gap < gaps_.size()) c.at = gaps_[c.gap].start;
}

std::size_t PieceScheduler::Plan::count(std::size_t atMost) const {
  std::size_t n = 0;
  for (Cursor c = cursor_; n < atMost && !empty(c); advance(c)) ++n;
  return n;
}

PieceScheduler::PieceScheduler(const SchedulerSettings& settings, const RangeSet& done, TimePoint now)
    : settings_(settings), done_(done), lastByteAt_(now), changedAt_(now) {
  std::vector<ByteRange> gaps;
  for (auto [start, end] : done_.missing(settings_.size)) gaps.push_back({start, end});
  const int count = std::clamp(settings_.connections, 1, settings_.maxConnections);
  if (count == 1 && !settings_.adapt) {
    // One connection: one request per gap, from the first missing byte on.
    plan_ = Plan(std::move(gaps), 0, 0, 1);
  } else {
    const std::int64_t step = std::max<std::int64_t>(settings_.pieceSize, 1);
    const std::int64_t floor = std::min<std::int64_t>(step, std::int64_t{4} << 20);
    plan_ = Plan(std::move(gaps), step, floor, 2 * static_cast<std::int64_t>(count));
  }
  wanted_ = std::max(1, static_cast<int>(queued(static_cast<std::size_t>(count))));
  adapting_ = settings_.adapt && wanted_ < settings_.maxConnections;
}

std::size_t PieceScheduler::queued(std::size_t atMost) const {
  if (queue_.size() >= atMost) return atMost;
  return queue_.size() + plan_.count(atMost - queue_.size());
}

bool PieceScheduler::refill() {
  if (plan_.empty()) return false;
  queue_.push_back(plan_.peek());  // before the plan moves on: short of memory, nothing is lost
  plan_.pop();
  return true;
}

std::optional<ByteRange> PieceScheduler::next(int id, TimePoint now, const std::function<bool(std::int64_t)>& due) {
  if (taker_ >= 0 || flights_.contains(id)) return std::nullopt;
  if (queue_.empty() && !refill()) return split(id, now);
  auto it = queue_.begin();
  if (due) it = std::find_if(queue_.begin(), queue_.end(), [&](const ByteRange& r) { return due(r.start); });
  // Nothing handed back is due yet: a range the plan has not handed out is.
  if (it == queue_.end()) {
    if (!refill()) return std::nullopt;
    it = std::prev(queue_.end());
  }
  // In flight before it leaves the queue: short of memory, the range stays
  // where it was.
  const ByteRange range = *it;
  fly(id, range, now);
  queue_.erase(it);
  return range;
}

void PieceScheduler::fly(int id, ByteRange range, TimePoint now) {
  Flight flight;
  flight.start = flight.claimed = flight.written = range.start;
  flight.requestEnd = flight.end = range.end;
  flight.startedAt = flight.lastByteAt = now;
  flight.epoch = epoch_;
  flights_[id] = flight;
}

double PieceScheduler::rateOf(const Flight& flight, TimePoint now) const {
  const double elapsed = seconds(now - flight.startedAt);
  if (elapsed < rateAfterSeconds || flight.written <= flight.start) return 0;
  return static_cast<double>(flight.written - flight.start) / elapsed;
}

// The piece expected to finish last gives its tail to connection id, cut
// where both would finish together at their rates. Only a piece that would
// take longer than the tuning's slowAfter is split, so a healthy file is
// fetched in its planned pieces.
std::optional<ByteRange> PieceScheduler::split(int id, TimePoint now) {
  const std::int64_t minSplit = std::max<std::int64_t>(settings_.tuning.minSplit, 1);
  Flight* slowest = nullptr;
  double slowestRate = 0, longest = 0;
  for (auto& [owner, flight] : flights_) {
    if (flight.cut || flight.epoch != epoch_) continue;
    const std::int64_t remaining = flight.end - flight.claimed;
    if (remaining < 2 * minSplit) continue;
    const double rate = rateOf(flight, now);
    if (rate <= 0) continue;
    const double left = static_cast<double>(remaining) / rate;
    if (left > longest) {
      longest = left;
      slowest = &flight;
      slowestRate = rate;
    }
  }
  if (slowest == nullptr || longest < seconds(settings_.tuning.slowAfter)) return std::nullopt;
  double rate = slowestRate;
  if (auto known = lastRate_.find(id); known != lastRate_.end() && known->second > 0) {
    rate = known->second;
  } else if (typicalRate_ > 0) {
    rate = typicalRate_;
  }
  const std::int64_t remaining = slowest->end - slowest->claimed;
  const double ownerShare = slowestRate / (slowestRate + rate);
  std::int64_t mid = slowest->claimed + static_cast<std::int64_t>(static_cast<double>(remaining) * ownerShare);
  mid = std::clamp(mid, slowest->claimed, slowest->end - minSplit);
  const ByteRange tail{mid, slowest->end};
  fly(id, tail, now);  // may allocate: the piece is cut only once its tail flies
  slowest->end = mid;
  return tail;
}

void PieceScheduler::takeOver(int id, TimePoint now) {
  flights_[id];  // the one allocation first: short of memory, nothing changed
  ++epoch_;
  taker_ = id;
  for (auto& [owner, flight] : flights_) flight.cut = true;
  queue_.clear();
  plan_ = Plan();
  done_.clear();
  fly(id, {0, settings_.size}, now);
}

Claim PieceScheduler::claim(int id, std::int64_t at, std::int64_t length) {
  auto it = flights_.find(id);
  if (it == flights_.end() || it->second.cut || it->second.epoch != epoch_) return {0, Claim::Stop::Cut};
  Flight& flight = it->second;
  const std::int64_t allowed = std::clamp<std::int64_t>(flight.end - at, 0, length);
  Claim claim{allowed, Claim::Stop::None};
  if (allowed < length) claim.stop = flight.end < flight.requestEnd ? Claim::Stop::ReachedEnd : Claim::Stop::Beyond;
  flight.claimed = std::max(flight.claimed, at + allowed);
  return claim;
}

void PieceScheduler::wrote(int id, std::int64_t start, std::int64_t end, TimePoint now) {
  auto it = flights_.find(id);
  if (it == flights_.end() || it->second.epoch != epoch_ || end <= start) return;
  Flight& flight = it->second;
  done_.add(start, end);
  flight.written = std::max(flight.written, end);
  flight.lastByteAt = lastByteAt_ = lastByteOf_[id] = now;
  flight.gotBytes = true;
  fetched_ += end - start;
}

void PieceScheduler::release(int id, TimePoint now) {
  auto it = flights_.find(id);
  if (it == flights_.end()) return;
  const Flight& flight = it->second;
  // The flight goes only after what it leaves is back in the queue: short of
  // memory, the caller may release it again, and no range is lost.
  if (flight.epoch == epoch_ && id != taker_) {
    if (!flight.cut && flight.written >= flight.end) {
      const double rate = rateOf(flight, now);
      if (rate > 0) {
        lastRate_[id] = rate;
        typicalRate_ = typicalRate_ == 0 ? rate : 0.7 * typicalRate_ + 0.3 * rate;
      }
    }
    // What was claimed but not written, and what was not reached at all.
    const std::int64_t until = flight.cut ? flight.claimed : flight.end;
    if (until > flight.written) queue_.push_front({flight.written, until});
  }
  flights_.erase(it);
}

bool PieceScheduler::keepGoing(int id) const {
  auto it = flights_.find(id);
  return it != flights_.end() && !it->second.cut && it->second.epoch == epoch_;
}

std::map<int, ByteRange> PieceScheduler::inFlight() const {
  std::map<int, ByteRange> out;
  for (const auto& [id, flight] : flights_)
    if (!flight.cut && flight.epoch == epoch_) out[id] = {flight.claimed, flight.end};
  return out;
}

int PieceScheduler::tick(TimePoint now, int running) {
  handOverStalled(now, running);
  return adapt(now, running);
}

double PieceScheduler::typicalRate(TimePoint now, const Flight* besides) const {
  if (typicalRate_ > 0) return typicalRate_;
  double sum = 0;
  int count = 0;
  for (const auto& [id, flight] : flights_) {
    if (&flight == besides || flight.cut || flight.epoch != epoch_) continue;
    if (double rate = rateOf(flight, now); rate > 0) {
      sum += rate;
      ++count;
    }
  }
  return count > 0 ? sum / count : 0;
}

// A piece goes back to the front of the queue for another connection (a new
// request, which a healthy server node answers at full speed) when its
// connection received nothing for the tuning's stallAfter while the file made
// progress elsewhere since it fell silent (or a connection waits for work),
// or when after twice slowAfter it goes at less than slowShare of what
// connections usually get. After a hand-over, the next one waits until some
// byte arrived anywhere: on a link that went dead, the client's own stall
// guard ends the connections.
void PieceScheduler::handOverStalled(TimePoint now, int running) {
  if (taker_ >= 0 || running <= 1) return;
  int busy = 0;
  for (const auto& [id, flight] : flights_) busy += !flight.cut && flight.epoch == epoch_;
  const bool someoneIdle = running > busy;
  for (auto& [id, flight] : flights_) {
    if (flight.cut || flight.epoch != epoch_) continue;
    const TimePoint silentSince = flight.gotBytes ? flight.lastByteAt : flight.startedAt;
    const bool stalled = now - silentSince >= settings_.tuning.stallAfter && (lastByteAt_ > silentSince || someoneIdle);
    bool slow = false;
    if (!stalled && flight.gotBytes && now - flight.startedAt >= 2 * settings_.tuning.slowAfter &&
        flight.end - flight.claimed >= settings_.tuning.minSplit) {
      const double typical = typicalRate(now, &flight);
      slow = typical > 0 && rateOf(flight, now) < settings_.tuning.slowShare * typical;
    }
    if (!stalled && !slow) continue;
    if (handedOver_ && !(lastByteAt_ > lastHandOverAt_)) continue;
    if (flight.end > flight.claimed) queue_.push_front({flight.claimed, flight.end});
    flight.end = flight.claimed;
    flight.cut = true;
    handedOver_ = true;
    lastHandOverAt_ = now;
  }
}

// Doubles the connections after the first measurement (there is nothing to
// compare it with), then while the last doubling raised the total rate by at
// least the tuning's gain of what it would have if every connection kept its
// rate; stops at the first step that did not, at the maximum, or when no
// piece is left to give a new connection.
int PieceScheduler::adapt(TimePoint now, int running) {
  if (!adapting_ || taker_ >= 0) return 0;
  if (running < wanted_) {
    // A connection that could not be started: this is as many as will run.
    adapting_ = false;
    return 0;
  }
  if (!windowStart_) {
    // The window opens once every connection of the last step has received
    // bytes, and had the settling time to get up to speed.
    if (now - changedAt_ < settings_.tuning.settle) return 0;
    int receiving = 0;
    for (const auto& [id, at] : lastByteOf_) receiving += at > changedAt_;
    if (receiving < wanted_ && queued(1) > 0) return 0;
    windowStart_ = now;
    windowBytes_ = fetched_;
    return 0;
  }
  const double elapsed = seconds(now - *windowStart_);
  if (elapsed < seconds(settings_.tuning.window) || elapsed <= 0) return 0;
  const double rate = static_cast<double>(fetched_ - windowBytes_) / elapsed;
  if (countBefore_ > 0) {
    const double proportional = static_cast<double>(wanted_ - countBefore_) / countBefore_;
    if (rate - rateBefore_ < settings_.tuning.gain * proportional * rateBefore_) {
      adapting_ = false;
      return 0;
    }
  }
  const int add = std::min({wanted_, settings_.maxConnections - wanted_,
                            static_cast<int>(queued(static_cast<std::size_t>(settings_.maxConnections)))});
  if (add <= 0) {
    adapting_ = false;
    return 0;
  }
  rateBefore_ = rate;
  countBefore_ = wanted_;
  wanted_ += add;
  changedAt_ = now;
  windowStart_.reset();
  return add;
}

}  // namespace tavix::download
