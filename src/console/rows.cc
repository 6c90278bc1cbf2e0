/*
 * Measures text in terminal columns, then walks those widths to give each character its row and
 * column.
 */
#include "console/rows.h"

#include "common/text.h"

namespace tavix {

std::vector<int> columnWidths(std::u32string_view text) {
  std::vector<int> widths;
  widths.reserve(text.size());
  for (char32_t c : text) widths.push_back(columnWidth(c));
  return widths;
}

std::vector<int> columnWidths(std::string_view text) {
  std::vector<int> widths;
  while (!text.empty()) {
    Utf8Char ch = decodeUtf8(text);
    widths.push_back(columnWidth(ch));
    text.remove_prefix(static_cast<std::size_t>(ch.size));
  }
  return widths;
}

std::vector<Spot> placeOnRows(const std::vector<int>& widths, std::size_t width) {
  if (width == 0) width = 1;
  std::vector<Spot> spots;
  spots.reserve(widths.size() + 1);
  Spot at;
  for (int w : widths) {
    const auto columns = static_cast<std::size_t>(w);
    // A zero-width mark stays with the character before it, even one that
    // filled its row.
    if (columns > 0 && at.column + columns > width && at.column > 0) {
      // Widths 1, 1, 2 at width 3: the last would reach column 4, so it lands on row 1, column 0.
      // At column 0 nothing wraps, or a character wider than the whole row would leave an empty
      // row before it.
      ++at.row;
      at.column = 0;
    }
    spots.push_back(at);
    at.column += columns;
  }
  // This extra spot keeps back() valid for empty text.
  spots.push_back(at);
  return spots;
}

std::size_t columnsOf(const std::vector<int>& widths, std::size_t from) {
  std::size_t total = 0;
  for (std::size_t i = from; i < widths.size(); ++i) total += static_cast<std::size_t>(widths[i]);
  return total;
}

}  // namespace tavix
