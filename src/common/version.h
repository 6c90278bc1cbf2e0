// The program's name and version, as --version, the banner and the
// User-Agent header show them.
#pragma once

#include <string_view>

namespace tavix {

inline constexpr std::string_view programName = "tavix";
inline constexpr std::string_view programVersion = "v2.3";

}  // namespace tavix
