/*
 * Checks how typed text becomes quant numbers, which count from 1. parseChoices is tried with a
 * plain upper bound and with a table of quants, where names and labels work too; splitTag cuts a
 * trailing tag off a repository reference, and quantForTag turns such a tag into one number. Most
 * tests walk a table of inputs and print the input on a mismatch, and the exact wording of
 * refusals is part of what is checked.
 */
#include "cli/choices.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(ParseChoices, AcceptedSelections) {
  struct Case {
    const char* text;
    std::vector<int> want;
  };
  // Numbers come back in the order they were first typed, not sorted, and empty tokens between
  // commas are skipped.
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
    // Guards the dereference below and shows the refusal's message if a row is unexpectedly turned
    // down.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseChoices, RefusedSelections) {
  struct Case {
    const char *text, *message;
  };
  // The message quotes the token as typed, sign included. 4294967297 is 2^32 + 1, so cut to 32
  // bits it would read as 1 and pass the range check.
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
    // One bad token refuses the whole selection: "2,8" fails although 2 is in range.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

// The bound itself is a valid choice, and "12" is read as twelve, not as 1 and 2.
TEST(ParseChoices, BoundIsTheCount) {
  EXPECT_EQ(*parseChoices("1", 1), std::vector<int>{1});
  EXPECT_EQ(parseChoices("2", 1).error().message, "invalid selection '2' (must be between 1 and 1)");
  EXPECT_EQ(*parseChoices("12", 12), std::vector<int>{12});
}

// The expected numbers below are positions in this list, so inserting or reordering rows changes
// them. Q8_0 is shared by a draft and a standard model, F16 by two projectors, and "plain" has no
// label and is reached by its name.
std::vector<Quant> table() {
  return {
      {.Name = "model-Q4_K_M", .Files = {"model-Q4_K_M.gguf"}, .QuantType = "Q4_K_M"},
      {.Name = "draft-Q8_0", .Files = {"draft-Q8_0.gguf"}, .Type = "draft", .QuantType = "Q8_0"},
      {.Name = "model-Q8_0", .Files = {"model-Q8_0.gguf"}, .Type = "standard", .QuantType = "Q8_0"},
      {.Name = "mmproj-F16", .Files = {"mmproj-F16.gguf"}, .Type = "mmproj", .QuantType = "F16"},
      {.Name = "other-F16", .Files = {"other-F16.gguf"}, .Type = "mmproj", .QuantType = "F16"},
      {.Name = "plain", .Files = {"plain.gguf"}, .QuantType = ""},
  };
}

TEST(ParseChoices, NamesInAChoice) {
  struct Case {
    const char* text;
    std::vector<int> want;
    const char* message;  // when refused
  };
  // In "1,Q8_0" the label fits rows 2 and 3, and the standard model wins over the draft, giving 3.
  // F16 fits rows 4 and 5, which have the same type, so it is refused with both numbers, while the
  // whole name "mmproj-f16" settles on 4.
  const Case cases[] = {
      {"1,Q8_0", {1, 3}, ""},            // a label: the standard model, not its draft
      {"q4_k_m 3", {1, 3}, ""},          // letter case aside; repeats collapse
      {"DRAFT-Q8_0,plain", {2, 6}, ""},  // a whole name
      {"mmproj-f16", {4}, ""},
      {"2,Q9", {}, "invalid selection 'Q9' (must be between 1 and 6)"},
      {"F16", {}, "invalid selection 'F16' (names quants 4, 5)"},
      {"7,Q8_0", {}, "invalid selection '7' (must be between 1 and 6)"},  // numbers stay numbers
      {"-", {}, "invalid selection '-' (must be between 1 and 6)"},
  };
  for (const auto& c : cases) {
    auto got = parseChoices(c.text, table());
    // An empty `want` marks a row that must be refused; the message is compared for those rows
    // alone.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message, c.message) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(RepositoryTags, SplitOnlyATrailingTagAfterAPath) {
  struct Case {
    const char *text, *reference, *tag;
  };
  const Case cases[] = {
      {"owner/name:Q4_K_M", "owner/name", "Q4_K_M"},
      {" owner/name:q8_0\n", "owner/name", "q8_0"},
      {"https://hf.co/owner/name:Q4_K_M", "https://hf.co/owner/name", "Q4_K_M"},
      {"http://127.0.0.1:8080/owner/name:Q4_K_M", "http://127.0.0.1:8080/owner/name", "Q4_K_M"},
      {"http://127.0.0.1:8080/owner/name", "http://127.0.0.1:8080/owner/name", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"https://hf.co/owner/name/tree/main", "https://hf.co/owner/name/tree/main", ""},
      {"owner/name", "owner/name", ""},
      {"owner/name:", "owner/name:", ""},
      {"name:Q4", "name:Q4", ""},
      {":Q4", ":Q4", ""},
      {"owner/name:a/b", "owner/name:a/b", ""},
  };
  for (const auto& c : cases) {
    const TaggedReference got = splitTag(c.text);
    EXPECT_EQ(got.tag, c.tag) << c.text;
    // Rows without a tag are checked for the empty tag alone; their reference column is not
    // compared.
    if (*c.tag != '\0') {
      EXPECT_EQ(got.reference, c.reference) << c.text;
    }
  }
}

TEST(RepositoryTags, TagPicksOneQuant) {
  // Tags follow the same matching as names in a choice: letter case is ignored, and Q8_0 gives the
  // standard model at 3, not the draft at 2.
  EXPECT_EQ(quantForTag("q4_k_m", table()).value(), 1);
  EXPECT_EQ(quantForTag("Q8_0", table()).value(), 3);
  EXPECT_EQ(quantForTag("PLAIN", table()).value(), 6);
  auto none = quantForTag("Q2_K", table());
  ASSERT_FALSE(none.ok());
  // The labels are listed in table order, with Q8_0 and F16 named once though two quants carry
  // each; a quant without a label stands there by its name.
  EXPECT_EQ(none.error().message, "tag 'Q2_K' names no quant here (there are: Q4_K_M, Q8_0, F16, plain)");
  auto several = quantForTag("F16", table());
  ASSERT_FALSE(several.ok());
  EXPECT_EQ(several.error().message, "tag 'F16' names quants 4, 5");
  EXPECT_FALSE(quantForTag("1", table()).ok());  // a tag is a name, never a number
}

}  // namespace
}  // namespace tavix
