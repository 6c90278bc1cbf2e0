#include "cli/choices.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(ParseChoices, AcceptedSelections) {
  struct Case {
    const char* text;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"2", {2}},
      {"3 1 2", {3, 1, 2}},  // blanks alone separate tokens, order kept
      {"1,,2,", {1, 2}},
      {",3", {3}},
      {"2, 2 ,+2, 002", {2}},  // repeats in any spelling collapse
      {"+5", {5}},
      {"5,4 , 3", {5, 4, 3}},
      {"  1\t2\n", {1, 2}},
      {"\u00a01\u3000,\u20052\u2028", {1, 2}},  // Unicode spaces trim and separate
      {"4 ,\t1,4", {4, 1}},
  };
  for (const auto& c : cases) {
    auto got = parseChoices(c.text, 5);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseChoices, RefusedSelections) {
  struct Case {
    const char *text, *message;
  };
  const Case cases[] = {
      {"", "no selection provided"},
      {" \t\n", "no selection provided"},
      {",", "no selection provided"},
      {", ,\t,", "no selection provided"},
      {"2,8", "invalid selection '8' (must be between 1 and 5)"},
      {"8,x", "invalid selection '8' (must be between 1 and 5)"},  // stops at the first
      {"1,x", "invalid selection 'x' (must be between 1 and 5)"},  // taken whole or not at all
      {"0", "invalid selection '0' (must be between 1 and 5)"},
      {"-1", "invalid selection '-1' (must be between 1 and 5)"},
      {"6", "invalid selection '6' (must be between 1 and 5)"},
      {"-0", "invalid selection '-0' (must be between 1 and 5)"},
      {"99999999999999999999", "invalid selection '99999999999999999999' (must be between 1 and 5)"},
      // Within int64 but far beyond int: must not wrap into the valid range.
      {"4294967297", "invalid selection '4294967297' (must be between 1 and 5)"},
      {"1-3", "invalid selection '1-3' (must be between 1 and 5)"},
      {"all", "invalid selection 'all' (must be between 1 and 5)"},
      {"2.0", "invalid selection '2.0' (must be between 1 and 5)"},
      {"+", "invalid selection '+' (must be between 1 and 5)"},
      {"1 +2x", "invalid selection '+2x' (must be between 1 and 5)"},
      {"\xff", "invalid selection '\xff' (must be between 1 and 5)"},
  };
  for (const auto& c : cases) {
    auto got = parseChoices(c.text, 5);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

TEST(ParseChoices, BoundIsTheCount) {
  EXPECT_EQ(*parseChoices("1", 1), std::vector<int>{1});
  EXPECT_EQ(parseChoices("2", 1).error().message, "invalid selection '2' (must be between 1 and 1)");
  EXPECT_EQ(*parseChoices("12", 12), std::vector<int>{12});
}

}  // namespace
}  // namespace tavix
