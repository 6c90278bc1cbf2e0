// How long the hub asks a client to hold off after a 429 (or a 503 that says
// when to come back), read from its Retry-After and RateLimit headers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "hub/http.h"

namespace tavix::hub {

// The longest single wait honoured, so a hostile or broken header cannot park
// the program for hours.
inline constexpr std::chrono::seconds maxServerWait{300};

// True for an answer that asks the client to come back later: any 429, or a
// 503 carrying Retry-After.
bool asksToWait(long status, const Headers& headers);

// The wait the answer asks for: Retry-After as seconds or an HTTP date (taken
// against now), else the "t=" of RateLimit; at most maxServerWait. Nothing
// when neither header gives a usable time.
std::optional<std::chrono::seconds> serverWait(const Headers& headers, std::chrono::system_clock::time_point now);

// The one line printed before such a wait: "Hub asked to wait 3s (HTTP 429)...".
std::string waitLine(long status, std::chrono::seconds wait);

// Blocks the calling thread; false when the wait was cut short (a cancel),
// and the caller then asks nothing more. Tests substitute one that records.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;
bool sleepFor(std::chrono::milliseconds duration);

}  // namespace tavix::hub
