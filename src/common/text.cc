/*
 * Walks UTF-8 text one character at a time to measure, trim, case-map, quote or filter it. Most
 * functions share one loop: decodeUtf8 reads the front character, the function acts on it, and the
 * bytes it took are removed. An invalid byte has size 1, so such a loop always advances, but it
 * must test for empty text first, because decoding nothing also reports size 1. Case mapping and
 * column widths rely on one shared C.UTF-8 locale and have a fallback for when it cannot be
 * created.
 */
#include "common/text.h"

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <limits>

namespace tavix {

Utf8Char decodeUtf8(std::string_view s) {
  Utf8Char r;
  if (s.empty()) return r;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int n;
  char32_t cp, min;
  // The lead byte fixes the length. 0x80-0xBF are continuation bytes, 0xC0 and 0xC1 could only
  // start overlong forms, and 0xF5 and up would pass 0x10FFFF, so none of them may begin a
  // character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return r;
  }
  if (s.size() < static_cast<std::size_t>(n)) return r;
  for (int i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return r;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, grows to 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Below min means an overlong form: E0 80 AF would decode to 0x2F, a second spelling of "/" that
  // byte searches miss.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return r;
  return {cp, n, true};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte takes the high bits and each further byte the next six: 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeUtf8(s).size);
    ++n;
  }
  return n;
}

// The zero-width space 0x200B lies just past the range in the default case, so trimSpace keeps it.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  // Leading side.
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    if (!ch.valid || !isUnicodeSpace(ch.codePoint)) break;
    s.remove_prefix(ch.size);
  }
  // Trailing side: step back over whole characters.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes to a possible lead byte, looking at no more than four
    // bytes, the longest encoding.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Utf8Char ch = decodeUtf8(s.substr(start));
    // The decoded character must end exactly at the end of the text. With a blank followed by a
    // stray 0x80, the step back lands on the blank, and without this test the stray byte would be
    // cut off as white space.
    if (!ch.valid || start + ch.size != s.size() || !isUnicodeSpace(ch.codePoint)) break;
    s.remove_suffix(ch.size);
  }
  return std::string(s);
}

namespace {

locale_t utf8Locale() {
  // Created on first use and kept for the life of the program. It is null when the system cannot
  // provide C.UTF-8, so users of it must check.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// ASCII goes through its own function and needs no locale; without one, other characters stay
// unchanged. One code point maps to exactly one, though its encoded length may differ.
template <typename Map>
std::string mapCase(std::string_view s, char (*ascii)(char), Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    if (!ch.valid) {
      out += s[0];
    } else if (ch.codePoint < 0x80) {
      out += ascii(static_cast<char>(ch.codePoint));
    } else {
      locale_t loc = utf8Locale();
      char32_t mapped = loc ? static_cast<char32_t>(map(static_cast<wint_t>(ch.codePoint), loc)) : ch.codePoint;
      appendUtf8(out, mapped);
    }
    s.remove_prefix(ch.size);
  }
  return out;
}

// The calling thread's locale, switched to C.UTF-8 for as long as it lives:
// wcwidth has no form that takes a locale.
class Utf8LocaleScope {
 public:
  // A zero previous_ means that nothing was switched, so the destructor has nothing to restore.
  // uselocale affects only the calling thread.
  Utf8LocaleScope() : previous_(utf8Locale() ? uselocale(utf8Locale()) : static_cast<locale_t>(0)) {}
  ~Utf8LocaleScope() {
    if (previous_) uselocale(previous_);
  }
  bool active() const { return previous_ != static_cast<locale_t>(0); }

 private:
  locale_t previous_;
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string toLower(std::string_view s) { return mapCase(s, asciiLower, towlower_l); }
std::string toUpper(std::string_view s) { return mapCase(s, asciiUpper, towupper_l); }

int columnWidth(char32_t c) {
  // Printable ASCII is answered here, which spares the common case two locale switches.
  if (c >= 0x20 && c < 0x7F) return 1;
  Utf8LocaleScope scope;
  if (!scope.active()) return 1;
  const int width = wcwidth(static_cast<wchar_t>(c));
  // wcwidth gives -1 for controls and unknown characters; added up in textColumns, that would
  // shrink the total or wrap it around.
  return width < 0 ? 1 : width;
}

int columnWidth(const Utf8Char& ch) { return ch.valid ? columnWidth(ch.codePoint) : 1; }

std::size_t textColumns(std::string_view s) {
  std::size_t columns = 0;
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    columns += static_cast<std::size_t>(columnWidth(ch));
    s.remove_prefix(static_cast<std::size_t>(ch.size));
  }
  return columns;
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
// endsWith has to check the length first, as its subtraction would wrap.
bool startsWith(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }
bool endsWith(std::string_view t, std::string_view s) {
  return t.size() >= s.size() && t.substr(t.size() - s.size()) == s;
}

namespace {

// Characters shown as escapes: controls, format characters, separators other
// than the plain blank, surrogates, private use and non-characters.
bool isPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0x7F) return true;
  // The plain blank has already been accepted above, so this refuses only the other spaces.
  if (isUnicodeSpace(c)) return false;
  if (c == 0xAD || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E || c == 0xFEFF || c == 0x110BD ||
      c == 0xE0001)
    return false;
  // Includes zero-width characters and direction overrides, which could hide or reorder the text
  // around them when shown.
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0020 && c <= 0xE007F))
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  // The mask matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  return true;
}

}  // namespace

namespace {

const char* const hexDigits = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned b) {
  out += "\\x";
  out += hexDigits[(b >> 4) & 15];
  out += hexDigits[b & 15];
}

// Appends the backslash form of a character that is not printable.
void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    appendHexByte(out, static_cast<unsigned>(c));
    return;
  }
  int digits = c < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int i = digits - 1; i >= 0; --i) out += hexDigits[(c >> (4 * i)) & 15];
}

}  // namespace

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string toUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    if (!ch.valid) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t c = ch.codePoint;
    // Escaping these two keeps a quote inside the text from looking like the closing one, and a
    // real backslash from looking like the start of an escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(s.substr(0, ch.size));
    } else {
      appendEscaped(out, c);
    }
    s.remove_prefix(ch.size);
  }
  out += '"';
  return out;
}

bool hasControlCharacter(std::string_view s) {
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    // A lone byte 0x80-0x9F is a C1 control to a terminal that is not in UTF-8 mode.
    char32_t c = ch.valid ? ch.codePoint : static_cast<unsigned char>(s[0]);
    if (isControl(c)) return true;
    s.remove_prefix(ch.valid ? ch.size : 1);
  }
  return false;
}

// Unlike quote, this leaves a backslash single, so a real line break and the two characters \n
// look alike in the result; it is meant for reading, not for converting back.
std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    if (!ch.valid) {
      const auto b = static_cast<unsigned char>(s[0]);
      if (isControl(b))
        appendHexByte(out, b);
      else
        out += static_cast<char>(b);
      s.remove_prefix(1);
      continue;
    }
    if (isControl(ch.codePoint))
      appendEscaped(out, ch.codePoint);
    else
      out.append(s.substr(0, ch.size));
    s.remove_prefix(ch.size);
  }
  return out;
}

std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Utf8Char ch = decodeUtf8(s);
    const auto size = static_cast<std::size_t>(ch.size);
    // An invalid byte is judged by its own value and has size 1, so the same append and removal
    // serve both cases.
    if (!isControl(ch.valid ? ch.codePoint : static_cast<unsigned char>(s[0]))) out.append(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

// out is written only on success; after a failure it keeps its old value.
bool parseInt64(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // so at -922337203685477580 a next digit 8 is accepted and reaches the minimum exactly, while
    // 9 is refused.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart: 9223372036854775808 is valid only with a minus
    // sign.
    if (value == kMin) return false;
    value = -value;
  }
  out = value;
  return true;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters are all 0x80 or above, so working byte by byte cannot damage
  // them.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavix
