/*
 * Turns setting texts into checked numbers, supplies the process-wide clock and tells which write
 * errors mean that no space is left.
 */
#include "download/context.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"

namespace tavix::download {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::steady_clock::duration duration, Cancellation& cancel) override {
    return cancel.waitFor(duration);
  }
};

}  // namespace

Clock& systemClock() {
  // Built on the first call and shared by every later one, so a context can hold the reference.
  static SystemClock clock;
  return clock;
}

Result<int> connectionSetting(const std::optional<std::string>& value) {
  if (!value || value->empty()) return adaptConnections;
  std::int64_t number = 0;
  // A typed 0 is refused although adaptConnections is 0: adapting is chosen by leaving the value
  // out. The parse is tested first, so number is compared only once it was read.
  if (!parseInt64(*value, number) || number < 1 || number > maxConnections) {
    return errorf("invalid TAVIX_CONNECTIONS {}: expected a whole number from 1 to {}", quote(*value), maxConnections);
  }
  return static_cast<int>(number);
}

Result<std::chrono::seconds> patienceSetting(const std::optional<std::string>& value) {
  if (!value || value->empty()) return defaultPatience;
  std::int64_t number = 0;
  constexpr std::int64_t week = 7 * 24 * 3600;
  // Unlike the connection count, 0 is accepted here, as it has a meaning of its own.
  if (!parseInt64(*value, number) || number < 0 || number > week) {
    return errorf("invalid TAVIX_PATIENCE {}: expected whole seconds from 0 to {}", quote(*value), week);
  }
  return std::chrono::seconds(number);
}

bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace tavix::download
