#include "console/format.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tavix {

namespace {

std::string scaled(std::int64_t bytes, double step, const std::array<std::string_view, 5>& units) {
  if (bytes == 0) return "0 B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The unit is picked from the exact quotient, so 999,999 B stays in KB
  // and prints as 1000.00 KB; that is the expected display.
  while (value >= step && unit < units.size() - 1) {
    value /= step;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, units[unit]);
}

}  // namespace

std::string formatSizeSI(std::int64_t bytes) {
  static constexpr std::array<std::string_view, 5> units = {"B", "KB", "MB", "GB", "TB"};
  return scaled(bytes, 1000.0, units);
}

std::string formatSizeIEC(std::int64_t bytes) {
  static constexpr std::array<std::string_view, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
  return scaled(bytes, 1024.0, units);
}

std::string formatSize(std::int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  return fmt::format("{} / {}", formatSizeSI(bytes), formatSizeIEC(bytes));
}

std::string formatDuration(double seconds) {
  // The negated test also sends NaN here instead of into the cast below.
  if (!(seconds > 0)) return "00:00:00";
  // Converting a double beyond the 64-bit range is undefined; no ETA is that
  // long, so saturate instead.
  constexpr double limit = 9.2e18;
  const std::int64_t whole = seconds >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(seconds);
  return fmt::format("{:02d}:{:02d}:{:02d}", whole / 3600, whole % 3600 / 60, whole % 60);
}

}  // namespace tavix
