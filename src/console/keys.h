// The keys in what a terminal sends: control keys, escape sequences and runs
// of typed or pasted text, decoded read by read. A sequence or a character cut
// by the end of one read is kept and completed by the next, and so is a
// bracketed paste (ESC[200~ ... ESC[201~). Pure; cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix {

struct Key {
  enum class Kind {
    Enter,      // a line end (CR, LF, or CR LF) outside a bracketed paste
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
  // Where the key ends in the read that completed it: the keys of the rest of
  // that read were typed after it.
  std::size_t end = 0;

  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  // The keys of one read, in order. A line end is Enter wherever it stands,
  // so a line typed with its Enter in one write (a multiplexer, a script, a
  // slow link) ends the question. Inside a bracketed paste everything but the
  // paste's end is text: its line ends and other control characters are
  // dropped with the C0 and C1 controls, so a pasted line never answers by
  // itself, and its escape sequences do nothing. The paste's two markers
  // yield no key. A text run ends at an invalid UTF-8 byte: the rest of the
  // run is dropped. Every run yields one Text key, also when nothing of it is
  // left.
  std::vector<Key> decode(std::string_view read);

 private:
  // Takes the escape sequence that starts at read[at] (or goes on from the
  // last read, when sequence_ holds its start); returns where it ends.
  std::size_t takeEscape(std::string_view read, std::size_t at, std::vector<Key>& keys);
  // Takes the text run that starts at read[at]; returns where it ends.
  std::size_t takeText(std::string_view read, std::size_t at, std::vector<Key>& keys);

  // True for a byte that ends a run of text: ESC, and outside a paste the
  // line ends and the control keys.
  bool endsText(unsigned char b) const;

  std::string sequence_;          // start of an escape sequence cut by the end of a read
  std::string character_;         // start of a UTF-8 character cut by the end of a read
  std::size_t altContinued_ = 0;  // bytes of an Alt key's character still to come
  bool pasting_ = false;          // inside ESC[200~ ... ESC[201~
};

}  // namespace tavix
