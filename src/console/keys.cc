#include "console/keys.h"

#include <utility>

#include "common/text.h"

namespace tavix {

namespace {

// Bytes that act as keys of their own wherever they stand in a read. Every
// other byte is text; a line end that is not the first byte of a read is
// pasted text too, so a pasted line never answers a question by itself.
bool isKeyByte(unsigned char b) {
  switch (b) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 8:
    case 21:
    case 23:
    case 27:
    case 127:
      return true;
    default:
      return false;
  }
}

// True when text is the start of a multi-byte UTF-8 character that the next
// read may complete: a lead byte followed by fewer continuation bytes than it
// announces.
bool isIncompleteUtf8(std::string_view text) {
  if (text.empty()) return false;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t need = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    need = 4;
  if (need == 0 || text.size() >= need) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Parameters longer than this belong to no key; the rest of them is read
// but not kept, so a pasted flood cannot grow the buffer.
constexpr std::size_t longestSequence = 32;

// A modifier parameter of an arrow ("1;5" for Ctrl): 2 to 16, as xterm
// counts Shift, Alt, Ctrl and Meta and their combinations.
bool isModifiedArrow(std::string_view params) {
  if (!params.starts_with("1;") || params.size() < 3 || params.size() > 4) return false;
  int modifier = 0;
  for (char c : params.substr(2)) {
    if (c < '0' || c > '9') return false;
    modifier = modifier * 10 + (c - '0');
  }
  return modifier >= 2 && modifier <= 16;
}

// The key a complete sequence (ESC O x, or ESC [ params final) stands for.
Key::Kind keyOf(std::string_view sequence) {
  using K = Key::Kind;
  const char final = sequence.back();
  if (sequence[1] == 'O') {
    switch (final) {
      case 'H':
        return K::Home;
      case 'F':
        return K::End;
      case 'C':
        return K::Right;
      case 'D':
        return K::Left;
      default:
        return K::Other;
    }
  }
  const std::string_view params = sequence.substr(2, sequence.size() - 3);
  switch (final) {
    case '~':
      if (params == "1" || params == "7") return K::Home;
      if (params == "4" || params == "8") return K::End;
      if (params == "3") return K::Delete;
      return K::Other;
    case 'H':
      return params.empty() ? K::Home : K::Other;
    case 'F':
      return params.empty() ? K::End : K::Other;
    case 'C':
      if (params.empty()) return K::Right;
      return isModifiedArrow(params) ? K::WordRight : K::Other;
    case 'D':
      if (params.empty()) return K::Left;
      return isModifiedArrow(params) ? K::WordLeft : K::Other;
    default:
      return K::Other;
  }
}

}  // namespace

std::vector<Key> KeyDecoder::decode(std::string_view read) {
  std::vector<Key> keys;
  if (read.empty()) return keys;
  const auto first = static_cast<unsigned char>(read[0]);
  if (first == 13 || first == 10) {
    sequence_.clear();
    character_.clear();
    keys.push_back({.kind = Key::Kind::Enter});
    return keys;
  }
  std::size_t at = 0;
  if (!sequence_.empty()) {
    at = takeEscape(read, 0, keys);
  } else if (!character_.empty() && !isContinuation(first)) {
    character_.clear();  // a cut character that the next read does not go on with
  }
  while (at < read.size()) {
    const auto b = static_cast<unsigned char>(read[at]);
    if (b == 27) {
      at = takeEscape(read, at, keys);
    } else if (isKeyByte(b)) {
      keys.push_back({.kind = Key::Kind::Control, .control = b});
      ++at;
    } else {
      at = takeText(read, at, keys);
    }
  }
  return keys;
}

std::size_t KeyDecoder::takeEscape(std::string_view read, std::size_t at, std::vector<Key>& keys) {
  const bool goesOn = !sequence_.empty();
  std::size_t pos = at;
  if (!goesOn) {
    sequence_ = "\033";
    ++pos;
  }
  auto finish = [&](Key::Kind kind) {
    keys.push_back({.kind = kind});
    sequence_.clear();
  };
  for (; pos < read.size(); ++pos) {
    const auto b = static_cast<unsigned char>(read[pos]);
    if (sequence_.size() == 1) {
      if (b == '[' || b == 'O') {
        sequence_ += static_cast<char>(b);
        continue;
      }
      // ESC and a printable byte or DEL in one read is an Alt key: no effect,
      // the byte goes with it. A lone ESC leaves what follows it alone: a key
      // typed after it, a control key, another sequence.
      const bool altKey = !(goesOn && pos == at) && b >= 0x20;
      finish(Key::Kind::Other);
      return altKey ? pos + 1 : pos;
    }
    if (sequence_[1] == 'O') {
      if (b < 0x20 || b >= 0x7F) {
        finish(Key::Kind::Other);
        return pos;
      }
      sequence_ += static_cast<char>(b);
      finish(keyOf(sequence_));
      return pos + 1;
    }
    if (b >= 0x20 && b <= 0x3F) {  // parameter and intermediate bytes
      if (sequence_.size() < longestSequence) sequence_ += static_cast<char>(b);
      continue;
    }
    if (b >= 0x40 && b <= 0x7E) {
      sequence_ += static_cast<char>(b);
      finish(sequence_.size() <= longestSequence ? keyOf(sequence_) : Key::Kind::Other);
      return pos + 1;
    }
    // Not part of any sequence: the sequence broke off here.
    finish(Key::Kind::Other);
    return pos;
  }
  return pos;  // cut by the end of the read: the next read goes on with it
}

std::size_t KeyDecoder::takeText(std::string_view read, std::size_t at, std::vector<Key>& keys) {
  std::size_t end = at;
  while (end < read.size() && !isKeyByte(static_cast<unsigned char>(read[end]))) ++end;
  const std::string run = std::exchange(character_, {}) + std::string(read.substr(at, end - at));
  std::string_view rest = run;
  Key key{.kind = Key::Kind::Text};
  while (!rest.empty()) {
    Utf8Char ch = decodeUtf8(rest);
    if (!ch.valid) {
      if (end == read.size() && isIncompleteUtf8(rest)) character_ = rest;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(ch.size));
    if (!isControl(ch.codePoint)) key.text += ch.codePoint;
  }
  keys.push_back(std::move(key));
  return end;
}

}  // namespace tavix
