#include "hub/rate_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <thread>

namespace tavix::hub {
namespace {

// Whole non-negative seconds, digits only.
std::optional<std::int64_t> digitsValue(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An HTTP date in the preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", as
// seconds since the epoch. Kept in whole seconds: a date of the year 9999 in
// the clock's nanoseconds would overflow.
std::optional<std::int64_t> httpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  errno = 0;
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The "t=" parameter of a RateLimit value such as "api";r=0;t=89.
std::optional<std::int64_t> resetSeconds(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(";,", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view param = trimmed(value.substr(start, end - start));
    if (param.size() > 2 && (param[0] == 't' || param[0] == 'T') && param[1] == '=')
      return digitsValue(param.substr(2));
    start = end + 1;
  }
  return std::nullopt;
}

std::chrono::seconds capped(std::int64_t seconds) {
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, maxServerWait.count()));
}

}  // namespace

bool asksToWait(long status, const Headers& headers) {
  return status == 429 || (status == 503 && headerValue(headers, "Retry-After").has_value());
}

std::optional<std::chrono::seconds> serverWait(const Headers& headers, std::chrono::system_clock::time_point now) {
  if (auto retryAfter = headerValue(headers, "Retry-After")) {
    std::string value(trimmed(*retryAfter));
    if (auto seconds = digitsValue(value)) return capped(*seconds);
    if (auto date = httpDate(value)) {
      // Whole seconds on both sides; the date is whole, so rounding now down
      // rounds the wait up. Both lie within a few hundred billion seconds of
      // zero, so the difference cannot overflow.
      const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
      return capped(*date - nowSeconds);
    }
  }
  if (auto rateLimit = headerValue(headers, "RateLimit")) {
    if (auto seconds = resetSeconds(*rateLimit)) return capped(*seconds);
  }
  return std::nullopt;
}

std::string waitLine(long status, std::chrono::seconds wait) {
  return fmt::format("Hub asked to wait {}s (HTTP {}), then trying again...\n", wait.count(), status);
}

bool sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace tavix::hub
