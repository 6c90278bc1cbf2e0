/*
 * Turns typed text into 1-based quant numbers. Both parseChoices forms run through parse, which
 * cuts the text into tokens at commas and white space and checks each one; only the form given the
 * quants also looks names up with quantsNamed. For a repository reference, splitTag cuts off the
 * tag and quantForTag resolves it with the same lookup, but insists on exactly one match.
 */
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
  // npos means that no field is open; otherwise this is the offset where the current one began.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < piece.size()) {
    Utf8Char ch = decodeUtf8(piece.substr(i));
    // Bytes that do not decode count as part of a field, so they stay in the token instead of
    // splitting it.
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

// "N, M" for the numbers.
std::string numberList(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// Parses the text; a token that is not a decimal integer is looked up as a
// name when `quants` is given.
Result<std::vector<int>> parse(std::string_view input, int count, const std::vector<Quant>* quants) {
  // The tokens are views into this string, so it must outlive them.
  const std::string text = trimSpace(input);
  std::vector<std::string_view> tokens;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // An empty piece adds no token, so "1,,3" reads as 1 and 3.
    appendFields(rest.substr(0, comma), tokens);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (tokens.empty()) return errorf("no selection provided");

  std::vector<int> choices;
  for (std::string_view token : tokens) {
    std::int64_t value = 0;
    const bool number = parseInt64(token, value);
    // Zero lies below the valid range, so a token that is neither a number nor a known name fails
    // the check below.
    if (!number) value = 0;
    if (!number && quants != nullptr) {
      const std::vector<int> named = quantsNamed(token, *quants);
      if (named.size() > 1) return errorf("invalid selection '{}' (names quants {})", token, numberList(named));
      if (named.size() == 1) value = named.front();
    }
    if (value < 1 || value > count) {
      return errorf("invalid selection '{}' (must be between 1 and {})", token, count);
    }
    const int choice = static_cast<int>(value);
    // "3,1,3" gives 3, 1: a repeat is dropped and the first place kept.
    if (std::find(choices.begin(), choices.end(), choice) == choices.end()) {
      choices.push_back(choice);
    }
  }
  return choices;
}

}  // namespace

Result<std::vector<int>> parseChoices(std::string_view text, int count) { return parse(text, count, nullptr); }

Result<std::vector<int>> parseChoices(std::string_view text, const std::vector<Quant>& quants) {
  return parse(text, static_cast<int>(quants.size()), &quants);
}

// With the label Q8_0 on a standard model as number 2 and on a draft as number 3, "q8_0" gives
// only 2; two standard ones would both be returned, which the callers report as ambiguous.
std::vector<int> quantsNamed(std::string_view name, const std::vector<Quant>& quants) {
  std::vector<int> byName, byLabel, standard;
  for (std::size_t i = 0; i < quants.size(); ++i) {
    const Quant& q = quants[i];
    const int number = static_cast<int>(i + 1);
    if (sameName(q.Name, name)) byName.push_back(number);
    if (!q.QuantType.empty() && sameName(q.QuantType, name)) {
      byLabel.push_back(number);
      if (q.Type.empty() || q.Type == modelType::standard) standard.push_back(number);
    }
  }
  if (!byName.empty()) return byName;
  // A label such as Q8_0 may name a model and its draft; the model is meant.
  return standard.empty() ? byLabel : standard;
}

TaggedReference splitTag(std::string_view input) {
  const std::string text = trimSpace(input);
  const std::size_t colon = text.rfind(':');
  // A colon at the very end has no tag after it, so the input goes back as it came, not trimmed.
  if (colon == std::string::npos || colon + 1 == text.size()) return {std::string(input), ""};
  const std::string tag = text.substr(colon + 1);
  std::string_view before = std::string_view(text).substr(0, colon);
  if (auto scheme = before.find("://"); scheme != std::string_view::npos) before.remove_prefix(scheme + 3);
  if (tag.find_first_of("/?#") != std::string::npos || before.find('/') == std::string_view::npos) {
    return {std::string(input), ""};
  }
  return {text.substr(0, colon), tag};
}

Result<int> quantForTag(std::string_view tag, const std::vector<Quant>& quants) {
  const std::vector<int> named = quantsNamed(tag, quants);
  if (named.size() == 1) return named.front();
  if (named.size() > 1) return errorf("tag '{}' names quants {}", tag, numberList(named));
  // The labels there are (or the names of quants without one), once each.
  std::vector<std::string> there;
  for (const Quant& q : quants) {
    std::string label = escapeControls(q.QuantType.empty() || q.QuantType == "-" ? q.Name : q.QuantType);
    if (std::find(there.begin(), there.end(), label) == there.end()) there.push_back(std::move(label));
  }
  std::string list;
  for (const std::string& label : there) list += (list.empty() ? "" : ", ") + label;
  return errorf("tag '{}' names no quant here (there are: {})", tag, list);
}

}  // namespace tavix
