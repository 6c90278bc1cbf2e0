#include "console/prompt_view.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

// One drawing asked of a view: the text shown, the cursor, the width, and the
// exact bytes wanted.
struct Draw {
  std::u32string shown;
  std::size_t cursor;
  std::size_t width;
  std::string bytes;
};

void expectDraws(const std::string& name, const std::string& prompt, const std::vector<Draw>& draws) {
  PromptView view(prompt);
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const Draw& d = draws[i];
    EXPECT_EQ(view.redraw(d.shown, d.cursor, d.width), d.bytes) << name << ", drawing " << i;
  }
}

const std::u32string a30(30, U'a');
const std::u32string a40(40, U'a');

TEST(PromptView, OneRowAsBefore) {
  expectDraws("one row", "Q: ",
              {
                  {U"ab", 2, 80, "\r\033[KQ: ab"},
                  {U"ab", 1, 80, "\r\033[KQ: ab\033[1D"},
                  {U"ab", 1, 0, "\r\033[KQ: ab\033[1D"},  // unknown width
                  // Wide characters: the cursor goes back over columns.
                  {U"\u6f22\u5b57x", 1, 80, "\r\033[KQ: \u6f22\u5b57x\033[3D"},
                  {U"e\u0301x", 2, 80, "\r\033[KQ: e\u0301x\033[1D"},
              });
}

TEST(PromptView, ClearsEveryRowTheLastDrawingOccupies) {
  expectDraws("Ctrl-A then Ctrl-U on a wrapped line", "Q: ",
              {
                  {a40, 40, 40, "\r\033[JQ: " + std::string(40, 'a')},
                  {a40, 0, 40, "\r\033[1A\033[JQ: " + std::string(40, 'a') + "\r\033[1A\033[3C"},
                  // The cursor is on the first row, the text ended on the second.
                  {U"", 0, 40, "\r\033[JQ: "},
                  {U"z", 1, 40, "\r\033[KQ: z"},
              });
}

TEST(PromptView, ResizedWhileTheAnswerWraps) {
  // 33 columns on one row at 80; at 20 the terminal shows them on two rows
  // with the cursor on the second: the redraw goes up one.
  expectDraws("narrower", "Q: ",
              {
                  {a30, 30, 80, "\r\033[KQ: " + std::string(30, 'a')},
                  {a30.substr(1), 29, 20, "\r\033[1A\033[JQ: " + std::string(29, 'a')},
              });
  // 53 columns on two rows at 40 are one row at 120: going up would erase
  // the line above the prompt.
  expectDraws("wider", "Q: ",
              {
                  {std::u32string(50, U'a'), 50, 40, "\r\033[JQ: " + std::string(50, 'a')},
                  {std::u32string(51, U'a'), 51, 120, "\r\033[KQ: " + std::string(51, 'a')},
              });
}

TEST(PromptView, WideCharactersWrapAsTheTerminalDoes) {
  // At 10 columns, "Q: " and four wide characters take 11: the fourth does
  // not fit in the last column and starts the second row.
  const std::u32string wide = U"\u6f22\u5b57\u6f22\u5b57";
  expectDraws("wide", "Q: ",
              {
                  {wide.substr(0, 3), 3, 10, "\r\033[KQ: \u6f22\u5b57\u6f22"},
                  {wide, 4, 10, "\r\033[JQ: \u6f22\u5b57\u6f22\u5b57"},
                  {wide, 3, 10, "\r\033[1A\033[JQ: \u6f22\u5b57\u6f22\u5b57\r"},  // second row, first column
                  {wide, 2, 10, "\r\033[1A\033[JQ: \u6f22\u5b57\u6f22\u5b57\r\033[1A\033[7C"},
              });
}

TEST(PromptView, MovesBelowTheTextAtTheCurrentWidth) {
  PromptView view("Q: ");
  (void)view.redraw(std::u32string(50, U'a'), 0, 40);
  EXPECT_EQ(view.moveToLastRow(40), "\033[1B");
  PromptView resized("Q: ");
  (void)resized.redraw(std::u32string(50, U'a'), 0, 80);
  EXPECT_EQ(resized.moveToLastRow(20), "\033[2B");  // 53 columns: three rows at 20
  EXPECT_EQ(resized.moveToLastRow(0), "");
}

}  // namespace
}  // namespace tavix
