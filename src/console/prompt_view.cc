/*
 * Turns each change of an edited line into the escape bytes that redraw it. redraw measures the
 * old drawing through rowsAt before it stores the new widths and cursor, because the way up to the
 * first row depends on what is still on screen. moveToLastRow reads the same record and then marks
 * the cursor as standing at the end.
 */
#include "console/prompt_view.h"

#include <fmt/format.h>

#include "common/text.h"
#include "console/rows.h"

namespace tavix {

PromptView::PromptView(std::string_view prompt)
    : prompt_(prompt), promptWidths_(columnWidths(prompt)), widths_(promptWidths_), cursorAt_(widths_.size()) {}

PromptView::Rows PromptView::rowsAt(std::size_t width) const {
  const std::vector<Spot> spots = placeOnRows(widths_, width);
  const Spot end = spots.back();
  Rows rows;
  // A drawing that broke its own line left the cursor one row below its text: 10 columns at width
  // 10 end on row 0, yet last is 1.
  rows.last = end.row + (brokeLine_ ? 1 : 0);
  rows.cursor = cursorAt_ < widths_.size() ? spots[cursorAt_].row : rows.last;
  return rows;
}

std::string PromptView::redraw(std::u32string_view shown, std::size_t cursor, std::size_t width) {
  std::vector<int> widths = promptWidths_;
  const std::vector<int> shownWidths = columnWidths(shown);
  widths.insert(widths.end(), shownWidths.begin(), shownWidths.end());
  const std::size_t at = promptWidths_.size() + cursor;
  const std::string text = prompt_ + toUtf8(shown);

  std::vector<Spot> spots;
  bool oneRow = width == 0;
  Rows before;
  if (width > 0) {
    spots = placeOnRows(widths, width);
    before = rowsAt(width);
    const Spot end = spots.back();
    // A row filled to its last column does not count as one row, since it may need the line break
    // below.
    oneRow = before.last == 0 && end.row == 0 && end.column < width;
  }
  widths_ = std::move(widths);
  cursorAt_ = at;
  brokeLine_ = false;

  if (oneRow) {
    std::string out = "\r\033[K" + text;
    // A count of 0 is left out, since terminals read it as 1.
    if (const std::size_t back = columnsOf(widths_, at); back > 0) out += fmt::format("\033[{}D", back);
    return out;
  }
  std::string out = "\r";
  if (before.cursor > 0) out += fmt::format("\033[{}A", before.cursor);
  out += "\033[J" + text;
  const Spot end = spots.back();
  if (at == widths_.size()) {
    if (end.column >= width) {
      // The cursor waits on the last column of a full row: start the next one.
      out += "\r\n";
      brokeLine_ = true;
    }
    return out;
  }
  const Spot target = spots[at];
  out += '\r';
  if (end.row > target.row) out += fmt::format("\033[{}A", end.row - target.row);
  if (target.column > 0) out += fmt::format("\033[{}C", target.column);
  return out;
}

std::string PromptView::moveToLastRow(std::size_t width) {
  if (width == 0) return "";
  const Rows rows = rowsAt(width);
  // Set only after rowsAt has read the old position; a second call at this width then moves
  // nothing.
  cursorAt_ = widths_.size();
  if (rows.last <= rows.cursor) return "";
  return fmt::format("\033[{}B", rows.last - rows.cursor);
}

}  // namespace tavix
