// What a sanitizer build changes for the tests that measure time.
#pragma once

namespace tavix::testing {

// How many times longer a short time limit must be in a sanitizer build,
// where the instrumented client and fake hub can sit a few hundred
// milliseconds between two bytes on two busy cores; a test scales the limit
// and what must outlast it alike, so it still shows the same behaviour.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int sanitizerSlowdown = 4;
#else
inline constexpr int sanitizerSlowdown = 1;
#endif

}  // namespace tavix::testing
