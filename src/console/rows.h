// Where text lands on the rows of a terminal: the wrap rule that the line
// editor and the progress line share to know which rows a drawing occupies.
// Pure; cannot fail.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavix {

// A place on the terminal, counted from the first row of a drawing.
struct Spot {
  std::size_t row = 0;
  std::size_t column = 0;

  bool operator==(const Spot&) const = default;
};

// The column width of each character of text (see columnWidth).
std::vector<int> columnWidths(std::u32string_view text);
// The same for UTF-8 text; an invalid byte is one character of one column.
std::vector<int> columnWidths(std::string_view text);

// Where characters of these widths land when written from the start of a row
// of `width` columns (at least 1), as terminals wrap: a character wider than
// what is left of its row starts the next one. Returns one spot per character
// and, last, the spot after them all, whose column equals `width` when the
// last character filled its row (the terminal then keeps the cursor on that
// row until the next character arrives).
std::vector<Spot> placeOnRows(const std::vector<int>& widths, std::size_t width);

// The columns the characters from index `from` on take together.
std::size_t columnsOf(const std::vector<int>& widths, std::size_t from = 0);

}  // namespace tavix
