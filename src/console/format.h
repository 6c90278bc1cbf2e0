// Short texts for byte counts and durations, as the table, the skip and
// overall lines and the progress line show them. Pure; cannot fail.
#pragma once

#include <cstdint>
#include <string>

namespace tavix {

// Decimal units (step 1000, B to TB) with two decimals: "4.37 GB"; 0 is "0 B".
std::string formatSizeSI(std::int64_t bytes);

// IEC units (step 1024, B to TiB) with two decimals: "4.07 GiB"; 0 is "0 B".
std::string formatSizeIEC(std::int64_t bytes);

// Plain "999 B" below 1000 bytes, otherwise "4.37 GB / 4.07 GiB".
std::string formatSize(std::int64_t bytes);

// Whole seconds as "HH:MM:SS", hours uncapped; "00:00:00" for zero or less.
std::string formatDuration(double seconds);

}  // namespace tavix
