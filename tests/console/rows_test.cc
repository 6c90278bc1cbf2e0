/*
 * Checks where characters land on a terminal's rows given only their column widths, and which
 * widths UTF-8 text yields.
 */
#include "console/rows.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(PlaceOnRows, WrapsAsATerminalDoes) {
  struct Case {
    std::string name;
    std::vector<int> widths;
    std::size_t width;
    std::vector<Spot> spots;  // one per character, then the end
  };
  const Case cases[] = {
      {"fits", {1, 1}, 4, {{0, 0}, {0, 1}, {0, 2}}},
      {"fills the row: the end waits on it", {1, 1}, 2, {{0, 0}, {0, 1}, {0, 2}}},
      {"wraps", {1, 1, 1}, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"a wide character that does not fit starts the next row", {1, 1, 2}, 3, {{0, 0}, {0, 1}, {1, 0}, {1, 2}}},
      {"a combining mark stays with a character that filled its row",
       {1, 1, 0, 1},
       2,
       {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(placeOnRows(c.widths, c.width), c.spots) << c.name;
  // The bytes are an a, U+6F22 on two columns, the combining mark U+0301 on none, and a lone 0xff,
  // which is not valid UTF-8 yet still counts as one column.
  EXPECT_EQ(columnWidths(std::string_view("a\xe6\xbc\xa2\xcc\x81\xff")), (std::vector<int>{1, 2, 0, 1}));
}

}  // namespace
}  // namespace tavix
