// Every question the program asks: a small raw-mode line editor on a
// terminal, and a plain line reader when the answers come from a pipe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

// Prints the prompt and returns one answer with white space trimmed from both
// ends; empty text means no answer (end of input, Ctrl-D on an empty line).
// `masked` shows one "*" per character instead of the text. A Ctrl-C typed at
// a terminal restores it, prints "\r\n" and ends the process with status 130.
std::string readLineMode(std::string_view prompt, bool masked);

// Puts the terminal back in the state it had before the editor switched it to
// raw mode, when the editor holds it in raw mode right now; otherwise does
// nothing. Safe to call from another thread, for one that is about to end the
// process. Once called, the editor enters raw mode no more.
void restoreTerminalIfRaw();

// Reads lines from a descriptor through a buffer of fixed size. A line is split
// at "\n" with one "\r" before it dropped; a last line without a line end is
// returned too. A line that does not fit with its line end into the buffer
// cannot be read. After the end of input, a read error or such a line, every
// call returns nothing.
class LineReader {
 public:
  static constexpr std::size_t bufferSize = 65536;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end, or nothing (see above).
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;  // bytes read but not yet returned
  bool ended_ = false;
};

}  // namespace tavix
