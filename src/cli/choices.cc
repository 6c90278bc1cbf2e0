#include "cli/choices.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/text.h"

namespace tavix {

namespace {

// Splits at runs of Unicode white space, so blanks separate numbers just as
// commas do.
void appendFields(std::string_view piece, std::vector<std::string_view>& out) {
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < piece.size()) {
    Utf8Char ch = decodeUtf8(piece.substr(i));
    const bool space = ch.valid && isUnicodeSpace(ch.codePoint);
    if (space && start != std::string_view::npos) {
      out.push_back(piece.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += ch.size;
  }
  if (start != std::string_view::npos) out.push_back(piece.substr(start));
}

}  // namespace

Result<std::vector<int>> parseChoices(std::string_view input, int count) {
  const std::string text = trimSpace(input);
  std::vector<std::string_view> tokens;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    appendFields(rest.substr(0, comma), tokens);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (tokens.empty()) return errorf("no selection provided");

  std::vector<int> choices;
  for (std::string_view token : tokens) {
    std::int64_t value = 0;
    if (!parseInt64(token, value) || value < 1 || value > count) {
      return errorf("invalid selection '{}' (must be between 1 and {})", token, count);
    }
    const int choice = static_cast<int>(value);
    if (std::find(choices.begin(), choices.end(), choice) == choices.end()) {
      choices.push_back(choice);
    }
  }
  return choices;
}

}  // namespace tavix
