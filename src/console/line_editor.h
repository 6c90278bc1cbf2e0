// Every question the program asks: a small raw-mode line editor on a
// terminal, and a plain line reader when the answers come from a pipe.
#pragma once

#include <termios.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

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

// Asks the questions of one run on standard input: a small raw-mode line
// editor on a terminal, and one LineReader for the whole run when the answers
// come from a pipe, so no buffered answer is lost between questions.
class Prompter {
 public:
  Prompter();
  Prompter(const Prompter&) = delete;
  Prompter& operator=(const Prompter&) = delete;

  // Prints the prompt and returns one answer with white space trimmed from
  // both ends; empty text means no answer (end of input, Ctrl-D on an empty
  // line). `masked` shows one "*" per character instead of the text. An
  // answer holds no control character: the editor drops them as they are
  // typed, and an answer from a pipe loses them, except a masked one (a token
  // with a control character is refused by its caller). A Ctrl-C typed at a
  // terminal restores it, prints "\r\n" and returns nothing: the caller ends
  // the run with status 130. At a terminal a line end ends the answer
  // wherever it stands in what was typed, except inside a bracketed paste;
  // what was typed after it, read together with it, goes to the next
  // question.
  std::optional<std::string> readLineMode(std::string_view prompt, bool masked);

  // Puts the terminal back in the state it had before the editor switched it
  // to raw mode (attributes and bracketed paste), when the editor holds it in raw mode right now; otherwise
  // does nothing. Safe to call from another thread, for one that is about to
  // end the process. Once called, the editor enters raw mode no more.
  void restoreTerminalIfRaw();

  // The attributes standard input had before raw mode, under a lock because
  // the interrupt watcher may restore them from its own thread. While raw
  // mode is on, a terminal on standard output is asked to mark pastes
  // (bracketed paste), and asked to stop when raw mode ends.
  struct TerminalState {
    std::mutex mutex;
    termios saved{};
    bool raw = false;
    bool bracketedPaste = false;  // switched on with raw mode, off with it
    bool closed = false;          // the process is ending: no more raw mode

    // Switches standard input to raw mode; false when it is no terminal,
    // either request fails, or the state is closed.
    bool enterRawMode();
    void leaveRawMode();
    void restoreLocked();  // with the mutex held
  };

 private:
  TerminalState terminal_;
  LineReader reader_;
  std::string typedAhead_;  // keys read with the last answer at the terminal, for the next question
};

}  // namespace tavix
