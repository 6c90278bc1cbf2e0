// Text helpers shared by every subsystem: UTF-8 decoding, Unicode white space,
// case mapping, terminal column widths and the double-quoted form used for
// paths inside messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix {

// One decoded UTF-8 character: its code point and how many bytes it took.
// An invalid or incomplete encoding yields valid == false and size 1.
struct Utf8Char {
  char32_t codePoint = 0;
  int size = 1;
  bool valid = false;
};

Utf8Char decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t codePoint);
std::string toUtf8(std::u32string_view text);

// A C0 or C1 control or DEL: never shown raw, never part of an answer.
bool isControl(char32_t c);

// Number of code points; each invalid byte counts as one.
std::size_t codePointCount(std::string_view text);

// Terminal columns one character takes: 2 for East Asian wide and full-width
// characters, 0 for combining marks and other zero-width characters, 1 for
// every other one (also for those the system's Unicode tables do not know).
int columnWidth(char32_t c);
// The same for a decoded character; an invalid byte takes one column.
int columnWidth(const Utf8Char& ch);

// Terminal columns of UTF-8 text; an invalid byte counts as one column.
std::size_t textColumns(std::string_view text);

// True for characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends.
std::string trimSpace(std::string_view text);

// Unicode case mapping; bytes that are not valid UTF-8 stay as they are.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Folds only the ASCII letters A-Z, as protocol texts (schemes, host names,
// header names) are compared; every other byte stays.
std::string lowerASCII(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v, \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN
// for other characters that are not printable; printable ones stay unchanged.
std::string quote(std::string_view text);

// True when the text holds a control character: C0 (including tab and line
// breaks), DEL, or C1, whether encoded in UTF-8 or as a lone byte 0x80-0x9F.
bool hasControlCharacter(std::string_view text);

// The text with every control character (as hasControlCharacter counts them)
// in the backslash form quote uses; everything else is kept as it is. For
// texts that come from a server and are printed without quotes.
std::string escapeControls(std::string_view text);

// The text without its control characters (as hasControlCharacter counts
// them); everything else is kept as it is.
std::string withoutControls(std::string_view text);

// Parses an optional sign and one or more decimal digits filling the whole
// text, within the signed 64-bit range. Returns false otherwise.
bool parseInt64(std::string_view text, std::int64_t& out);

}  // namespace tavix
