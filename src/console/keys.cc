#include "console/keys.h"

#include <utility>

#include "common/text.h"

namespace tavix {

namespace {

// Bytes that act as keys of their own wherever they stand in a read, outside
// a bracketed paste. Line ends are Enter (see decode); every other byte is
// text.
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

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool isLineEnd(unsigned char b) { return b == 10 || b == 13; }

// The bytes of the UTF-8 character that a lead byte starts; 1 for a byte that
// starts none.
std::size_t utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// True when text is the start of a multi-byte UTF-8 character that the next
// read may complete: a lead byte followed by fewer continuation bytes than it
// announces.
bool isIncompleteUtf8(std::string_view text) {
  if (text.empty()) return false;
  const std::size_t need = utf8Length(static_cast<unsigned char>(text[0]));
  if (need == 1 || text.size() >= need) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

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

bool KeyDecoder::endsText(unsigned char b) const {
  if (b == 27) return true;
  return !pasting_ && (isLineEnd(b) || isKeyByte(b));
}

std::vector<Key> KeyDecoder::decode(std::string_view read) {
  std::vector<Key> keys;
  std::size_t at = 0;
  // The rest of an Alt key's character that the last read cut.
  for (; altContinued_ > 0 && at < read.size() && isContinuation(static_cast<unsigned char>(read[at])); ++at) {
    --altContinued_;
  }
  if (at == read.size()) return keys;  // the character may go on in the next read
  altContinued_ = 0;
  if (!sequence_.empty()) {
    at = takeEscape(read, at, keys);
  } else if (!character_.empty() && !isContinuation(static_cast<unsigned char>(read[at]))) {
    character_.clear();  // a cut character that the next read does not go on with
  }
  while (at < read.size()) {
    const auto b = static_cast<unsigned char>(read[at]);
    if (b == 27) {
      at = takeEscape(read, at, keys);
    } else if (!pasting_ && isLineEnd(b)) {
      // CR LF, as a script may send it, is one line end, not an answer and
      // an empty one for the next question.
      at += b == 13 && at + 1 < read.size() && read[at + 1] == '\n' ? 2 : 1;
      keys.push_back({.kind = Key::Kind::Enter, .end = at});
    } else if (!pasting_ && isKeyByte(b)) {
      ++at;
      keys.push_back({.kind = Key::Kind::Control, .control = b, .end = at});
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
  // Ends the sequence before read[end]. The paste's markers switch the paste
  // and yield no key; inside a paste no other sequence acts.
  auto finish = [&](Key::Kind kind, std::size_t end) {
    if (sequence_ == "\033[200~") {
      pasting_ = true;
    } else if (sequence_ == "\033[201~") {
      pasting_ = false;
    } else {
      keys.push_back({.kind = pasting_ ? Key::Kind::Other : kind, .end = end});
    }
    sequence_.clear();
    return end;
  };
  for (; pos < read.size(); ++pos) {
    const auto b = static_cast<unsigned char>(read[pos]);
    if (sequence_.size() == 1) {
      if (b == '[' || b == 'O') {
        sequence_ += static_cast<char>(b);
        continue;
      }
      // ESC and a printable character or DEL in one read is an Alt key: no
      // effect, the character goes with it, all of its bytes. A lone ESC
      // leaves what follows it alone: a key typed after it, a control key,
      // another sequence.
      if ((goesOn && pos == at) || b < 0x20) return finish(Key::Kind::Other, pos);
      std::size_t end = pos + 1;
      const std::size_t length = utf8Length(b);
      while (end < read.size() && end - pos < length && isContinuation(static_cast<unsigned char>(read[end]))) ++end;
      if (end == read.size()) altContinued_ = length - (end - pos);
      return finish(Key::Kind::Other, end);
    }
    if (sequence_[1] == 'O') {
      if (b < 0x20 || b >= 0x7F) return finish(Key::Kind::Other, pos);
      sequence_ += static_cast<char>(b);
      return finish(keyOf(sequence_), pos + 1);
    }
    if (b >= 0x20 && b <= 0x3F) {  // parameter and intermediate bytes
      if (sequence_.size() < longestSequence) sequence_ += static_cast<char>(b);
      continue;
    }
    if (b >= 0x40 && b <= 0x7E) {
      sequence_ += static_cast<char>(b);
      return finish(sequence_.size() <= longestSequence ? keyOf(sequence_) : Key::Kind::Other, pos + 1);
    }
    // Not part of any sequence: the sequence broke off here.
    return finish(Key::Kind::Other, pos);
  }
  return pos;  // cut by the end of the read: the next read goes on with it
}

std::size_t KeyDecoder::takeText(std::string_view read, std::size_t at, std::vector<Key>& keys) {
  std::size_t end = at;
  while (end < read.size() && !endsText(static_cast<unsigned char>(read[end]))) ++end;
  const std::string run = std::exchange(character_, {}) + std::string(read.substr(at, end - at));
  std::string_view rest = run;
  Key key{.kind = Key::Kind::Text, .end = end};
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
