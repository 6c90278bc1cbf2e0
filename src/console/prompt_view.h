// What the line editor has drawn on the terminal (a prompt and the answer so
// far, over one row or several) and the bytes that replace it with a new
// drawing. Pure: the width is read by the caller; cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

class PromptView {
 public:
  // The prompt has just been printed from the start of a row; the cursor
  // stands after it.
  explicit PromptView(std::string_view prompt);

  // The bytes that draw the prompt and `shown` with the cursor before
  // character `cursor` of it, on a terminal of `width` columns (0: unknown).
  //
  // While everything fits on one row, and did before, this is
  // "\r\033[K" + prompt + shown, then "\033[ND" back over the N columns after
  // the cursor; at an unknown width always so. Otherwise the cursor goes up to
  // the prompt's first row, "\033[J" clears every row below, and the cursor
  // is put on its row and column after the text. The rows the last drawing
  // occupies are counted at the current width, as a terminal that re-wraps
  // its rows when resized shows them.
  std::string redraw(std::u32string_view shown, std::size_t cursor, std::size_t width);

  // The bytes that move the cursor down to the last row of the drawing, so
  // that what is printed next does not land inside a wrapped answer.
  std::string moveToLastRow(std::size_t width);

 private:
  struct Rows {
    std::size_t cursor = 0;
    std::size_t last = 0;
  };
  // Rows of the cursor and of the end of the last drawing at this width.
  Rows rowsAt(std::size_t width) const;

  std::string prompt_;
  std::vector<int> promptWidths_;
  // The last drawing: the column widths of its characters, prompt included,
  // the character the cursor stood before, and whether it ended with a line
  // break of its own (the text filled its last row up to the cursor).
  std::vector<int> widths_;
  std::size_t cursorAt_ = 0;
  bool brokeLine_ = false;
};

}  // namespace tavix
