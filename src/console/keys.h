// The keys in what a terminal sends: control keys, escape sequences and runs
// of typed or pasted text, decoded read by read. A sequence or a character cut
// by the end of one read is kept and completed by the next. Pure; cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix {

struct Key {
  enum class Kind {
    Enter,      // a read that begins with a line end
    Control,    // a control key of its own; `control` holds its byte
    Text,       // a run of text; `text` holds its characters, controls dropped
    Home,       // ESC[1~ ESC[7~ ESC[H ESCOH
    End,        // ESC[4~ ESC[8~ ESC[F ESCOF
    Left,       // ESC[D ESCOD
    Right,      // ESC[C ESCOC
    WordLeft,   // a left arrow with a modifier: ESC[1;5D (Ctrl), ESC[1;3D (Alt), ESC[1;2D (Shift)
    WordRight,  // the same to the right
    Delete,     // ESC[3~
    Other,      // any other escape sequence: no effect
  };
  Kind kind = Kind::Other;
  unsigned char control = 0;
  std::u32string text{};

  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  // The keys of one read, in order. A read whose first byte is a line end
  // (10 or 13) is Enter alone; a line end anywhere else is pasted text and
  // dropped with the other control characters (C0, C1). A text run ends at an
  // invalid UTF-8 byte: the rest of the run is dropped. Every run yields one
  // Text key, also when nothing of it is left.
  std::vector<Key> decode(std::string_view read);

 private:
  // Takes the escape sequence that starts at read[at] (or goes on from the
  // last read, when sequence_ holds its start); returns where it ends.
  std::size_t takeEscape(std::string_view read, std::size_t at, std::vector<Key>& keys);
  // Takes the text run that starts at read[at]; returns where it ends.
  std::size_t takeText(std::string_view read, std::size_t at, std::vector<Key>& keys);

  std::string sequence_;   // start of an escape sequence cut by the end of a read
  std::string character_;  // start of a UTF-8 character cut by the end of a read
};

}  // namespace tavix
