#include "hub/rate_limit.h"

#include <gtest/gtest.h>

namespace tavix::hub {
namespace {

using std::chrono::seconds;

TEST(RateLimit, WaitFromHeaders) {
  // 2026-12-17 08:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1797494400);
  struct Case {
    Headers headers;
    std::optional<seconds> want;
  };
  const std::vector<Case> cases = {
      {{{"Retry-After", "3"}}, seconds(3)},
      {{{"retry-after", " 0 "}}, seconds(0)},
      {{{"Retry-After", "86400"}}, maxServerWait},
      {{{"Retry-After", "Thu, 17 Dec 2026 08:00:42 GMT"}}, seconds(42)},
      {{{"Retry-After", "Thu, 17 Dec 2026 07:59:00 GMT"}}, seconds(0)},  // already past
      // Dates far off either way: the cap, or none; no arithmetic overflows.
      {{{"Retry-After", "Thu, 17 Dec 2026 08:05:00 GMT"}}, maxServerWait},
      {{{"Retry-After", "Thu, 17 Dec 2026 08:05:01 GMT"}}, maxServerWait},
      {{{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}, maxServerWait},
      {{{"Retry-After", "Mon, 01 Jan 0001 00:00:00 GMT"}}, seconds(0)},
      // Retry-After wins over RateLimit; an unreadable one falls back to it.
      {{{"RateLimit", "\"api\";r=0;t=89"}, {"Retry-After", "5"}}, seconds(5)},
      {{{"Retry-After", "soon"}, {"RateLimit", "\"api\";r=0;t=89"}}, seconds(89)},
      {{{"RateLimit", "\"resolvers\"; r=0; t=12"}}, seconds(12)},
      {{{"RateLimit", "\"api\";r=0;t=100000"}}, maxServerWait},
      {{{"RateLimit", "\"api\";r=12"}}, std::nullopt},
      {{{"RateLimit", "\"api\";r=0;t=-4"}}, std::nullopt},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", "3.5"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + ": " + v + "; ";
    EXPECT_EQ(serverWait(c.headers, now), c.want) << label;
  }
}

// A wait is rounded up to whole seconds, so the next try is never early.
TEST(RateLimit, ADateIsWaitedForInWholeSecondsRoundedUp) {
  const auto now = std::chrono::system_clock::from_time_t(1797494400) + std::chrono::milliseconds(300);
  EXPECT_EQ(serverWait({{"Retry-After", "Thu, 17 Dec 2026 08:00:42 GMT"}}, now), seconds(42));
}

TEST(RateLimit, WhichAnswersAskToWait) {
  EXPECT_TRUE(asksToWait(429, {}));
  EXPECT_TRUE(asksToWait(503, {{"Retry-After", "2"}}));
  EXPECT_FALSE(asksToWait(503, {}));
  EXPECT_FALSE(asksToWait(500, {{"Retry-After", "2"}}));
  EXPECT_FALSE(asksToWait(200, {{"RateLimit", "\"api\";r=0;t=9"}}));
}

}  // namespace
}  // namespace tavix::hub
