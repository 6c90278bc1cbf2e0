/*
 * Renders quants as a boxed text table in two passes. formatQuantTable first turns each quant into
 * a row of strings and widens every column to its longest cell, header included. Only then do
 * border and textLine draw, since both need the final widths. The text is built whole as one
 * string, and printing it is a separate step.
 */
#include "console/table.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "common/text.h"
#include "console/format.h"

namespace tavix {

namespace {

constexpr std::size_t columns = 6;
using Cells = std::array<std::string, columns>;

// The index column and the two size columns are right-aligned.
constexpr std::array<bool, columns> rightAligned = {true, false, false, false, true, true};

struct tableRow {
  std::string index;
  std::string name;
  std::string quant;
  std::string modelType;
  std::string gb;
  std::string gib;

  // The order must match header and rightAligned, which are indexed by the same column numbers.
  Cells cells() const { return {index, name, quant, modelType, gb, gib}; }
};

// An empty type counts as standard; three kinds get a prefix that shows them as drafts.
std::string displayType(const ModelType& type) {
  if (type.empty() || type == modelType::standard) return "standard";
  if (type == modelType::mtp || type == modelType::dspark || type == modelType::dflash) {
    return "draft:" + type;
  }
  return type;  // "draft", "mmproj" and unknown kinds show as they are
}

std::string border(const std::array<std::size_t, columns>& widths, std::string_view left, std::string_view junction,
                   std::string_view right) {
  std::string line(left);
  for (std::size_t c = 0; c < columns; ++c) {
    if (c > 0) line += junction;
    // Two more than the width, for the space textLine puts on each side of a cell.
    for (std::size_t k = 0; k < widths[c] + 2; ++k) line += "─";
  }
  line += right;
  line += '\n';
  return line;
}

// Widths are byte lengths but the fill counts code points, so a column with
// multi-byte text comes out wider than it; every line still lines up.
std::string textLine(const std::array<std::size_t, columns>& widths, const Cells& cells) {
  std::string line = "│";
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t length = codePointCount(cells[c]);
    // Compared first because the unsigned subtraction would wrap below zero. A 12-byte name of 11
    // code points in a column of width 12 gets one space.
    const std::string fill(widths[c] > length ? widths[c] - length : 0, ' ');
    line += ' ';
    if (rightAligned[c]) line += fill;
    line += cells[c];
    if (!rightAligned[c]) line += fill;
    line += " │";
  }
  line += '\n';
  return line;
}

}  // namespace

std::string formatQuantTable(std::span<const Quant* const> quants) {
  std::vector<tableRow> rows;
  rows.reserve(quants.size());
  for (std::size_t i = 0; i < quants.size(); ++i) {
    // No pointer in the list may be null.
    const Quant& q = *quants[i];
    rows.push_back({std::to_string(i + 1), q.Name, q.QuantType.empty() ? "-" : q.QuantType, displayType(q.Type),
                    formatSizeSI(q.TotalSize), formatSizeIEC(q.TotalSize)});
  }

  const Cells header = {"#", "Model Quant", "Quant", "Model Type", "GB", "GiB"};
  std::array<std::size_t, columns> widths{};
  // Starting from the header lengths keeps the titles aligned even when there are no quants.
  for (std::size_t c = 0; c < columns; ++c) widths[c] = header[c].size();
  for (const tableRow& row : rows) {
    const Cells cells = row.cells();
    for (std::size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], cells[c].size());
  }

  std::string out = border(widths, "┌", "┬", "┐");
  out += textLine(widths, header);
  out += border(widths, "├", "┼", "┤");
  for (const tableRow& row : rows) out += textLine(widths, row.cells());
  out += border(widths, "└", "┴", "┘");
  return out;
}

void printTableText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed so that the table is out before anything written past stdio's buffer.
  std::fflush(stdout);
}

}  // namespace tavix
