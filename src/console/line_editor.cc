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

class Editor {
 public:
  Editor(Prompter::TerminalState& terminal, std::string_view shownPrompt, bool masked)
      : terminal_(terminal), prompt_(shownPrompt), masked_(masked) {}

  // The answer, or nothing for a Ctrl-C.
  std::optional<std::string> run() {
    RawModeGuard guard{terminal_};
    unsigned char buf[32];
    for (;;) {
      ssize_t n = readSome(STDIN_FILENO, reinterpret_cast<char*>(buf), sizeof buf);
      if (n <= 0) return answer();  // the terminal has gone away
      switch (buf[0]) {
        case 13:
        case 10:
          emit("\r\n");
          terminal_.leaveRawMode();
          return answer();
        case 3:
          terminal_.leaveRawMode();
          emit("\r\n");
          return std::nullopt;
        case 4:
          if (line_.empty()) {
            emit("\r\n");
            terminal_.leaveRawMode();
            return std::string();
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
        case 27:
          escape(buf, static_cast<std::size_t>(n));
          break;
        default:
          insert(buf, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  std::string answer() const { return trimSpace(text()); }

  std::string text() const {
    std::string out;
    for (char32_t c : line_) appendUtf8(out, c);
    return out;
  }

  void redraw() {
    std::string out = "\r\033[K";
    out += prompt_;
    if (masked_) {
      out.append(line_.size(), '*');
    } else {
      out += text();
    }
    if (cursor_ < line_.size()) out += fmt::format("\033[{}D", line_.size() - cursor_);
    emit(out);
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

  void escape(const unsigned char* buf, std::size_t n) {
    if (n < 3 || (buf[1] != '[' && buf[1] != 'O')) return;
    switch (buf[2]) {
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
        if (n >= 4 && buf[3] == '~' && cursor_ < line_.size()) {
          line_.erase(cursor_, 1);
          redraw();
        }
        break;
      default:
        break;
    }
  }

  // Pasted text arrives in one read: insert every character of it, dropping
  // control characters (a pasted line end included) and stopping at the first
  // byte that is not valid UTF-8.
  void insert(const unsigned char* buf, std::size_t n) {
    std::string_view rest(reinterpret_cast<const char*>(buf), n);
    while (!rest.empty()) {
      Utf8Char ch = decodeUtf8(rest);
      if (!ch.valid) break;
      rest.remove_prefix(static_cast<std::size_t>(ch.size));
      if (ch.codePoint < 32) continue;
      line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), ch.codePoint);
      ++cursor_;
    }
    redraw();
  }

  Prompter::TerminalState& terminal_;
  std::string prompt_;
  bool masked_;
  std::u32string line_;
  std::size_t cursor_ = 0;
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
