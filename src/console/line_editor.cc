#include "console/line_editor.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/fd.h"
#include "common/text.h"
#include "console/terminal.h"

namespace tavix {

std::optional<std::string> LineReader::next() {
  if (ended_) return std::nullopt;
  auto takeLine = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  std::size_t scanFrom = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanFrom);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return takeLine(std::move(line));
    }
    if (buffer_.size() >= bufferSize) {
      // An over-long line would leave the reader in the middle of it; later
      // answers would be its tail, so stop answering altogether.
      ended_ = true;
      buffer_.clear();
      return std::nullopt;
    }
    scanFrom = buffer_.size();
    char chunk[8192];
    std::size_t room = std::min(sizeof chunk, bufferSize - buffer_.size());
    ssize_t n = readSome(fd_, chunk, room);
    if (n <= 0) {
      ended_ = true;
      if (buffer_.empty()) return std::nullopt;
      return takeLine(std::exchange(buffer_, {}));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// Restores the terminal on every way out of the editor, early returns and
// exceptions from the output functions included.
struct RawModeGuard {
  Prompter::TerminalState& terminal;
  ~RawModeGuard() { terminal.leaveRawMode(); }
};

void emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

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

// Length of the escape sequence at the start of s (which begins with ESC): a
// lone ESC, ESC and one more byte, ESC O and a byte, or ESC [ with its
// parameter bytes and final byte, cut short by the end of the read.
std::size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return 1;
  if (s[1] != '[' && s[1] != 'O') return s[1] == '\033' ? 1 : 2;
  if (s.size() < 3) return 2;
  if (s[1] == 'O') return 3;
  std::size_t len = 2;
  while (len < s.size() && s[len] >= 0x20 && s[len] <= 0x3F) ++len;
  if (len < s.size() && s[len] >= 0x40 && s[len] <= 0x7E) ++len;
  return std::max<std::size_t>(len, 3);
}

class Editor {
 public:
  Editor(Prompter::TerminalState& terminal, std::string_view shownPrompt, bool masked)
      : terminal_(terminal), prompt_(shownPrompt), promptColumns_(codePointCount(shownPrompt)), masked_(masked) {}

  // The answer, or nothing for a Ctrl-C.
  std::optional<std::string> run() {
    RawModeGuard guard{terminal_};
    char buf[32];
    for (;;) {
      ssize_t n = readSome(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return answer();  // the terminal has gone away
      std::string_view got(buf, static_cast<std::size_t>(n));
      // A character cut by the end of the last read goes on in this one.
      std::string read;
      if (!pending_.empty() && (static_cast<unsigned char>(got[0]) & 0xC0) == 0x80) read = pending_;
      pending_.clear();
      read += got;
      if (std::optional<Outcome> done = handleRead(read)) {
        return done->interrupted ? std::nullopt : std::optional<std::string>(answer());
      }
    }
  }

 private:
  struct Outcome {
    bool interrupted = false;  // Ctrl-C; otherwise the line is the answer
  };

  // Works through one read key by key, in order. Returns how the question
  // ended, or nothing while it goes on.
  std::optional<Outcome> handleRead(std::string_view read) {
    const auto first = static_cast<unsigned char>(read[0]);
    if (first == 13 || first == 10) {
      moveBelowText();
      emit("\r\n");
      terminal_.leaveRawMode();
      return Outcome{};
    }
    std::size_t i = 0;
    while (i < read.size()) {
      const auto b = static_cast<unsigned char>(read[i]);
      if (b == 27) {
        std::size_t len = escapeLength(read.substr(i));
        escape(read.substr(i, len));
        i += len;
      } else if (isKeyByte(b)) {
        if (std::optional<Outcome> done = controlKey(b)) return done;
        ++i;
      } else {
        std::size_t end = i;
        while (end < read.size() && !isKeyByte(static_cast<unsigned char>(read[end]))) ++end;
        insert(read.substr(i, end - i), end == read.size());
        i = end;
      }
    }
    return std::nullopt;
  }

  std::optional<Outcome> controlKey(unsigned char key) {
    switch (key) {
      case 3:
        moveBelowText();
        terminal_.leaveRawMode();
        emit("\r\n");
        return Outcome{.interrupted = true};
      case 4:
        if (line_.empty()) {
          moveBelowText();
          emit("\r\n");
          terminal_.leaveRawMode();
          return Outcome{};
        }
        if (cursor_ < line_.size()) {
          line_.erase(cursor_, 1);
          redraw();
        }
        break;
      case 21:
        line_.clear();
        cursor_ = 0;
        redraw();
        break;
      case 1:
        cursor_ = 0;
        redraw();
        break;
      case 5:
        cursor_ = line_.size();
        redraw();
        break;
      case 23:
        deleteWordBack();
        break;
      case 127:
      case 8:
        if (cursor_ > 0) {
          line_.erase(--cursor_, 1);
          redraw();
        }
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  std::string answer() const { return trimSpace(text()); }

  std::string text() const {
    std::string out;
    for (char32_t c : line_) appendUtf8(out, c);
    return out;
  }

  // Row of the terminal, counted from the prompt's first row, on which the
  // cursor stands after `columns` characters were printed from its start. A
  // full row leaves the cursor on its last column until the next character.
  std::size_t rowAfter(std::size_t columns) const { return columns == 0 ? 0 : (columns - 1) / width_; }

  void redraw() {
    if (!started_) {
      // The prompt printed before the editor started may have wrapped already.
      started_ = true;
      width_ = static_cast<std::size_t>(terminalColumns(STDOUT_FILENO));
      if (width_ > 0) cursorRow_ = lastRow_ = rowAfter(promptColumns_);
    } else {
      width_ = static_cast<std::size_t>(terminalColumns(STDOUT_FILENO));
    }
    std::string shown = masked_ ? std::string(line_.size(), '*') : text();
    const std::size_t total = promptColumns_ + line_.size();
    if (width_ == 0 || (cursorRow_ == 0 && total < width_)) {
      // One row: clear it and print it again.
      std::string out = "\r\033[K" + prompt_ + shown;
      if (cursor_ < line_.size()) out += fmt::format("\033[{}D", line_.size() - cursor_);
      cursorRow_ = lastRow_ = 0;
      emit(out);
      return;
    }
    // Several rows: go back to the prompt's first row, clear everything below
    // it, print again and put the cursor on its row and column.
    std::string out = "\r";
    if (cursorRow_ > 0) out += fmt::format("\033[{}A", cursorRow_);
    out += "\033[J" + prompt_ + shown;
    lastRow_ = rowAfter(total);
    const std::size_t at = promptColumns_ + cursor_;
    if (at == total) {
      cursorRow_ = lastRow_;
      if (total % width_ == 0) {
        // The cursor waits on the last column of a full row: start the next one.
        out += "\r\n";
        cursorRow_ = lastRow_ = total / width_;
      }
    } else {
      cursorRow_ = at / width_;
      out += '\r';
      if (lastRow_ > cursorRow_) out += fmt::format("\033[{}A", lastRow_ - cursorRow_);
      if (at % width_ > 0) out += fmt::format("\033[{}C", at % width_);
    }
    emit(out);
  }

  // Before the line ends, leave the cursor below the whole text, so what is
  // printed next does not land inside a wrapped answer.
  void moveBelowText() {
    if (lastRow_ > cursorRow_) emit(fmt::format("\033[{}B", lastRow_ - cursorRow_));
    cursorRow_ = lastRow_;
  }

  void deleteWordBack() {
    if (cursor_ == 0) return;
    std::size_t start = cursor_;
    while (start > 0 && isUnicodeSpace(line_[start - 1])) --start;
    while (start > 0 && !isUnicodeSpace(line_[start - 1])) --start;
    line_.erase(start, cursor_ - start);
    cursor_ = start;
    redraw();
  }

  // One escape sequence; its third byte chooses the key.
  void escape(std::string_view seq) {
    if (seq.size() < 3 || (seq[1] != '[' && seq[1] != 'O')) return;
    switch (seq[2]) {
      case '1':
      case '7':
      case 'H':
        cursor_ = 0;
        redraw();
        break;
      case '4':
      case '8':
      case 'F':
        cursor_ = line_.size();
        redraw();
        break;
      case 'C':
        if (cursor_ < line_.size()) {
          ++cursor_;
          redraw();
        }
        break;
      case 'D':
        if (cursor_ > 0) {
          --cursor_;
          redraw();
        }
        break;
      case '3':
        if (seq.size() >= 4 && seq[3] == '~' && cursor_ < line_.size()) {
          line_.erase(cursor_, 1);
          redraw();
        }
        break;
      default:
        break;
    }
  }

  // A run of text (typed or pasted): insert every character of it, dropping
  // control characters (a pasted line end included) and stopping at the first
  // byte that is not valid UTF-8. A character cut by the end of the read waits
  // for the next read.
  void insert(std::string_view rest, bool endsRead) {
    while (!rest.empty()) {
      Utf8Char ch = decodeUtf8(rest);
      if (!ch.valid) {
        if (endsRead && isIncompleteUtf8(rest)) pending_ = rest;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(ch.size));
      if (ch.codePoint < 32) continue;
      line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), ch.codePoint);
      ++cursor_;
    }
    redraw();
  }

  Prompter::TerminalState& terminal_;
  std::string prompt_;
  std::size_t promptColumns_;
  bool masked_;
  std::u32string line_;
  std::size_t cursor_ = 0;
  std::string pending_;  // start of a character cut by the end of a read

  // What the last drawing left on the terminal, when it took several rows.
  bool started_ = false;
  std::size_t width_ = 0;      // columns; 0 when unknown
  std::size_t cursorRow_ = 0;  // the cursor's row, counted from the prompt's
  std::size_t lastRow_ = 0;    // the last row drawn
};

}  // namespace

bool Prompter::TerminalState::enterRawMode() {
  std::lock_guard lock(mutex);
  if (closed) return false;
  termios original;
  if (tcgetattr(STDIN_FILENO, &original) != 0) return false;
  termios rawAttributes = original;
  cfmakeraw(&rawAttributes);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &rawAttributes) != 0) return false;
  saved = original;
  raw = true;
  return true;
}

void Prompter::TerminalState::restoreLocked() {
  if (!raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  raw = false;
}

void Prompter::TerminalState::leaveRawMode() {
  std::lock_guard lock(mutex);
  restoreLocked();
}

Prompter::Prompter() : reader_(STDIN_FILENO) {}

std::optional<std::string> Prompter::readLineMode(std::string_view prompt, bool masked) {
  // Leading line ends are printed once; redraws repeat only the rest.
  while (!prompt.empty() && prompt.front() == '\n') {
    emit("\n");
    prompt.remove_prefix(1);
  }
  emit(prompt);
  if (!terminal_.enterRawMode()) {
    std::optional<std::string> line = reader_.next();
    return line ? trimSpace(*line) : std::string();
  }
  return Editor(terminal_, prompt, masked).run();
}

void Prompter::restoreTerminalIfRaw() {
  std::lock_guard lock(terminal_.mutex);
  terminal_.closed = true;
  terminal_.restoreLocked();
}

}  // namespace tavix
