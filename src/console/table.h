// The numbered table of quants from which the user picks what to download.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/records.h"

namespace tavix {

// The table text for the quants in the given order (row n is quant n), with
// box-drawing borders; every line ends with a newline. Cannot fail.
std::string formatQuantTable(std::span<const Quant* const> quants);

namespace detail {
inline const Quant* quantAddress(const Quant& quant) { return &quant; }
template <typename Pointer>
const Quant* quantAddress(const Pointer& pointer) {
  return &*pointer;
}
}  // namespace detail

// Accepts the quants themselves or any pointer-like reference to them
// (Quant*, std::shared_ptr<Quant>, ...), so the caller keeps its own list.
template <typename Range>
std::string formatTable(const Range& quants) {
  std::vector<const Quant*> list;
  for (const auto& quant : quants) list.push_back(detail::quantAddress(quant));
  return formatQuantTable(list);
}

// Writes the table text to standard output.
void printTableText(const std::string& text);

// Prints the table of the quants, in the order given, to standard output.
template <typename Range>
void renderTable(const Range& quants) {
  printTableText(formatTable(quants));
}

}  // namespace tavix
