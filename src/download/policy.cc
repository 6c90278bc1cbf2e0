#include "download/policy.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "download/context.h"

namespace tavix::download {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// first doubled `step` times, at most last.
template <typename Duration>
Duration doubled(Duration first, int step, Duration last) {
  Duration wait = first;
  for (int i = 0; i < step && wait < last; ++i) wait *= 2;
  return std::min(wait, last);
}

}  // namespace

ExchangeEnd classify(const ExchangeFacts& facts) {
  if (facts.writeError != 0)
    return isOutOfSpace(facts.writeError) ? ExchangeEnd::OutOfSpace : ExchangeEnd::LocalFailure;
  if (facts.cut) return ExchangeEnd::Cut;
  if (facts.wrongAnswer) return ExchangeEnd::WrongAnswer;
  if (facts.complete) return ExchangeEnd::Whole;
  if (facts.failure == hub::FailureKind::BadRequest) return ExchangeEnd::BadRequest;
  if (facts.failure == hub::FailureKind::Local) return ExchangeEnd::LocalFailure;
  if (facts.status != 0 && !facts.statusAsked) {
    if (facts.status == 429 || facts.status == 503) return ExchangeEnd::Refused;
    if (!facts.viaHub && (facts.status == 401 || facts.status == 403 || facts.status == 410)) {
      return ExchangeEnd::AddressExpired;
    }
    if (facts.status >= 500) return ExchangeEnd::ServerError;
    return ExchangeEnd::ClientError;
  }
  return ExchangeEnd::NetworkFailure;
}

bool isPassing(ExchangeEnd end) {
  return end == ExchangeEnd::NetworkFailure || end == ExchangeEnd::ServerError || end == ExchangeEnd::Refused;
}

FilePolicy::FilePolicy(PolicySettings settings, TimePoint now)
    : settings_(settings), runStart_(now), tokens_(settings.burst), tokensAt_(now) {}

void FilePolicy::kept(TimePoint now, std::int64_t bytes) {
  if (keptAtStart_ < 0) {
    keptAtStart_ = bytes;
    samples_.emplace_back(runStart_, bytes);
  }
  if (samples_.back().second != bytes) samples_.emplace_back(now, bytes);
  // Only the last sample at or before the start of the patience window is
  // needed from before it.
  const TimePoint windowStart = now - settings_.patience;
  while (samples_.size() > 1 && samples_[1].first <= windowStart) samples_.erase(samples_.begin());
}

bool FilePolicy::keptGrew() const { return !samples_.empty() && samples_.back().second > keptAtStart_; }

std::optional<std::string> FilePolicy::outOfPatience(TimePoint now) const {
  if (!settings_.pieces || settings_.patience.count() <= 0 || !keptGrew()) return std::nullopt;
  if (now - runStart_ < settings_.patience) return std::nullopt;
  const TimePoint windowStart = now - settings_.patience;
  std::int64_t then = samples_.front().second;
  for (const auto& [at, bytes] : samples_) {
    if (at > windowStart) break;
    then = bytes;
  }
  const std::int64_t gained = samples_.back().second - then;
  const std::int64_t needed = std::max<std::int64_t>(1, std::min(settings_.minGain, settings_.size - then));
  if (gained >= needed) return std::nullopt;
  return fmt::format("kept less than {:g} MiB in the last {}s", static_cast<double>(settings_.minGain) / (1 << 20),
                     settings_.patience.count());
}

TimePoint FilePolicy::requestAllowedAt(TimePoint now) const {
  const double tokens = std::min(settings_.burst, tokens_ + seconds(now - tokensAt_) * settings_.requestsPerSecond);
  if (tokens >= 1) return now;
  const auto missing = std::chrono::duration<double>((1 - tokens) / settings_.requestsPerSecond);
  return now + std::chrono::ceil<std::chrono::steady_clock::duration>(missing);
}

void FilePolicy::requested(TimePoint now) {
  tokens_ = std::min(settings_.burst, tokens_ + seconds(now - tokensAt_) * settings_.requestsPerSecond) - 1;
  tokensAt_ = now;
}

bool FilePolicy::rangeDue(std::int64_t start, TimePoint now) const {
  auto it = ranges_.find(start);
  return it == ranges_.end() || it->second.due <= now;
}

std::optional<TimePoint> FilePolicy::nextRangeDue(TimePoint now) const {
  std::optional<TimePoint> next;
  for (const auto& [start, wait] : ranges_) {
    if (wait.due > now && (!next || wait.due < *next)) next = wait.due;
  }
  return next;
}

void FilePolicy::rangeFailed(const ExchangeReport& report, TimePoint now) {
  int failures = 1;
  if (auto it = ranges_.find(report.from); it != ranges_.end()) {
    // The same range failing again waits twice as long; one that moved on
    // before it failed starts its waits again.
    if (report.resumeAt == report.from) failures = it->second.failures + 1;
    ranges_.erase(it);
  }
  // Waits long past are forgotten, so the table holds only ranges failing now.
  std::erase_if(ranges_, [&](const auto& entry) { return entry.second.due + settings_.lastWait < now; });
  const auto wait = doubled<std::chrono::steady_clock::duration>(settings_.rangeWait, failures - 1, settings_.lastWait);
  ranges_[report.resumeAt] = {failures, now + wait};
}

ExchangeAction FilePolicy::exchangeEnded(const ExchangeReport& report, TimePoint now) {
  using Do = ExchangeAction::Do;
  switch (report.end) {
    case ExchangeEnd::Whole:
      ranges_.erase(report.from);
      return {Do::Nothing};
    case ExchangeEnd::Cut:
      return {Do::Nothing};
    case ExchangeEnd::BadRequest:
    case ExchangeEnd::OutOfSpace:
      return {Do::GiveUp};
    case ExchangeEnd::LocalFailure:
      // This machine is short of something: no other request would fare better now.
      return {Do::EndAttempt};
    case ExchangeEnd::AddressExpired:
      return {report.renewable ? Do::RetryRange : Do::EndAttempt};
    case ExchangeEnd::Refused:
      // A busy server gets one connection fewer from this file, and the
      // others go on; with nothing else running the attempt waits as asked.
      rangeFailed(report, now);
      return {report.othersRunning > 0 ? Do::RetryRange : Do::EndAttempt, true};
    case ExchangeEnd::NetworkFailure:
    case ExchangeEnd::ServerError:
    case ExchangeEnd::ClientError:
    case ExchangeEnd::WrongAnswer:
      break;
  }
  rangeFailed(report, now);
  // A connection closed before any answer while others run: the server
  // takes fewer connections, and the others go on.
  if (!report.answered && report.end == ExchangeEnd::NetworkFailure && report.othersRunning > 0) {
    return {Do::RetryRange, true};
  }
  // A few failures without a byte are normal on a long download; many mean
  // the attempt has failed, and the wait between attempts should come first.
  if (++failuresWithoutBytes_ > report.connections + 2) return {Do::EndAttempt};
  return {Do::RetryRange};
}

AttemptAction FilePolicy::attemptEnded(const AttemptReport& report, TimePoint now) {
  using Line = AttemptAction::Line;
  kept(now, samples_.empty() ? 0 : samples_.back().second);
  // A sync or rename that keeps failing does not get better by fetching again.
  if (!report.localFailure) {
    localFailures_ = 0;
  } else if (++localFailures_ >= settings_.attempts) {
    return {.giveUp = true, .error = report.error};
  }
  const bool patient = settings_.pieces && settings_.patience.count() > 0 && keptGrew() && isPassing(report.cause) &&
                       !report.localFailure;
  if (patient) {
    if (report.progressed) waitStep_ = 0;
    if (auto reason = outOfPatience(now)) {
      return {.giveUp = true, .error = fmt::format("download failed: {}: {}", *reason, report.error)};
    }
    const auto wait = report.hubWait.value_or(doubled(settings_.firstWait, waitStep_, settings_.lastWait));
    if (waitStep_ < 16) ++waitStep_;
    return {.line = Line::Continuing, .wait = wait};
  }
  if (report.progressed) {
    // Going on where the attempt stopped, after the hub's wait if it asked for one.
    return {.line = Line::Continuing, .wait = report.hubWait.value_or(settings_.firstWait)};
  }
  if (++counted_ >= settings_.attempts) {
    // This machine's failure is told as it is: fetching again was no cure.
    if (report.localFailure) return {.giveUp = true, .error = report.error};
    return {.giveUp = true,
            .error = fmt::format("download failed after {} retries: {}", settings_.attempts, report.error)};
  }
  // Back off a little longer each time so a brief hub or CDN hiccup passes,
  // or as long as the hub asked.
  if (report.hubWait) return {.line = Line::HubAsked, .number = counted_, .wait = *report.hubWait};
  return {.line = Line::Retry, .number = counted_, .wait = std::chrono::seconds(counted_)};
}

}  // namespace tavix::download
