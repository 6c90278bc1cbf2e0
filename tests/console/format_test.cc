/*
 * Exact output strings for byte counts and durations, chosen mostly at the edges where the unit,
 * the layout or the number of digits changes.
 */
#include "console/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavix {
namespace {

// The unit is picked before rounding: 999'999 / 1000 is 999.999, still below 1000, so it stays in
// KB and then rounds to "1000.00 KB". Zero alone is printed without decimals.
TEST(FormatSize, UnitsAndBoundaries) {
  struct Case {
    std::int64_t bytes;
    const char *si, *iec;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1, "1.00 B", "1.00 B"},
      {999, "999.00 B", "999.00 B"},
      {1000, "1.00 KB", "1000.00 B"},
      {1023, "1.02 KB", "1023.00 B"},
      {1024, "1.02 KB", "1.00 KiB"},
      {999'999, "1000.00 KB", "976.56 KiB"},  // unit from the exact quotient
      {1'048'576, "1.05 MB", "1.00 MiB"},
      {std::int64_t{1} << 32, "4.29 GB", "4.00 GiB"},
      {1'000'000'000'000'000, "1000.00 TB", "909.49 TiB"},  // no unit past TB
      {std::int64_t{1} << 50, "1125.90 TB", "1024.00 TiB"},
      {std::numeric_limits<std::int64_t>::max(), "9223372.04 TB", "8388608.00 TiB"},
      {-5, "-5.00 B", "-5.00 B"},  // negatives are never scaled
      {-5'000'000, "-5000000.00 B", "-5000000.00 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatSizeSI(c.bytes), c.si) << c.bytes;
    EXPECT_EQ(formatSizeIEC(c.bytes), c.iec) << c.bytes;
  }
}

// One threshold of 1000 bytes decides the layout for both halves, so from 1000 to 1023 the second
// half is still in bytes.
TEST(FormatSize, PlainBelowOneThousandThenBoth) {
  struct Case {
    std::int64_t bytes;
    const char* out;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {-5, "-5 B"},
      {1000, "1.00 KB / 1000.00 B"},
      {1'048'576, "1.05 MB / 1.00 MiB"},
      {std::int64_t{1} << 32, "4.29 GB / 4.00 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.out) << c.bytes;
}

// Negative and NaN inputs give zero time. Hours have at least two digits and grow as needed:
// 360000 / 3600 is 100, hence "100:00:00".
TEST(FormatDuration, WholeSecondsAsHoursMinutesSeconds) {
  struct Case {
    double seconds;
    const char* out;
  };
  const Case cases[] = {
      {0, "00:00:00"},        {-1, "00:00:00"},      {0.5, "00:00:00"},
      {59.99, "00:00:59"},                                                 // truncated, not rounded
      {60, "00:01:00"},       {3661, "01:01:01"},    {86400, "24:00:00"},  // no day field
      {359999.9, "99:59:59"}, {360000, "100:00:00"}, {std::numeric_limits<double>::quiet_NaN(), "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.out) << c.seconds;
}

}  // namespace
}  // namespace tavix
