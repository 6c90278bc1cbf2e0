#include "common/text.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(Quote, EscapesLikeMessagesNeed) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a/b.gguf", R"("a/b.gguf")"},
      {"x\"y\\z", R"("x\"y\\z")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff"
       "ok",
       R"("\xffok")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII unchanged
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},  // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(EscapeControls, EscapesOnlyControlCharacters) {
  struct Case {
    std::string in, out;
    bool control;
  };
  const Case cases[] = {
      {"Not Found", "Not Found", false},
      {"caf\xc3\xa9 \"q\" \\", "caf\xc3\xa9 \"q\" \\", false},  // quotes, backslashes, letters kept
      {"\xff\xe9", "\xff\xe9", false},                          // invalid bytes that are not C1 kept
      {"a\x1b[2Jb", R"(a\x1b[2Jb)", true},
      {"x\r\ny\t", R"(x\r\ny\t)", true},
      {"\x7f", R"(\x7f)", true},
      {"\xc2\x9d"
       "52;c;QQ==\x07",
       R"(\u009d52;c;QQ==\a)", true},  // C1 in UTF-8
      {"\x9b"
       "1m",
       R"(\x9b1m)", true},  // C1 as a lone byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
    EXPECT_EQ(hasControlCharacter(c.in), c.control) << c.in;
    EXPECT_FALSE(hasControlCharacter(withoutControls(c.in))) << c.in;
  }
  EXPECT_EQ(withoutControls("a\x1b[2Jb\xc2\x9b\x9b"
                            "c\xc3\xa9\xff"),
            "a[2Jbc\xc3\xa9\xff");
}

TEST(TextColumns, WideTwoCombiningZero) {
  struct Case {
    std::string text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"abc", 3},
      {"\xe6\xbc\xa2\xe5\xad\x97", 4},  // two CJK ideographs
      {"e\xcc\x81", 1},                 // e and a combining acute accent
      {"\xef\xbc\xa1", 2},              // full-width A
      {"\xf0\x9f\x98\x80", 2},          // an emoji
      {"\xe2\x80\x8b", 0},              // zero-width space
      {"\xff\xc3", 2},                  // invalid bytes: one each
      {"\xee\x80\x80", 1},              // private use: one
  };
  for (const auto& c : cases) EXPECT_EQ(textColumns(c.text), c.columns) << c.text;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\r\n abc \v\f"), "abc");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(trimSpace("\xc2\x85x\xc2\x85"), "x");      // next line
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");  // an invalid byte is not space
}

TEST(ParseInt64, WholeTextWithinRange) {
  std::int64_t v = 0;
  EXPECT_TRUE(parseInt64("+002", v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(parseInt64("9223372036854775807", v));
  EXPECT_EQ(v, INT64_MAX);
  for (const char* bad :
       {"", "+", "-", "9223372036854775808", "99999999999999999999", "1 ", " 1", "1.0", "0x1", "1e3"}) {
    EXPECT_FALSE(parseInt64(bad, v)) << bad;
  }
}

TEST(CaseMapping, HandlesNonAscii) {
  EXPECT_EQ(toLower("Model-Q4_K_M \xc3\x84"), "model-q4_k_m \xc3\xa4");
  EXPECT_EQ(toUpper("q4_k_m"), "Q4_K_M");
  EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
}

}  // namespace
}  // namespace tavix
