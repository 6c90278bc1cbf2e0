#include "console/line_editor.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/fd.h"
#include "common/text.h"
#include "console/keys.h"
#include "console/prompt_view.h"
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

// Terminals mark pasted text with ESC[200~ ... ESC[201~ while this is on, so
// a pasted line end is told from a typed Enter.
constexpr std::string_view bracketedPasteOn = "\033[?2004h";
constexpr std::string_view bracketedPasteOff = "\033[?2004l";

void emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class Editor {
 public:
  Editor(Prompter::TerminalState& terminal, std::string_view shownPrompt, bool masked)
      : terminal_(terminal), view_(shownPrompt), masked_(masked) {}

  // The answer, or nothing for a Ctrl-C. Keys typed after the line end that
  // gave the answer, in the same read, are left in `typedAhead` for the next
  // question, which takes them before it reads; `typedAhead` holds the ones
  // the last question left.
  std::optional<std::string> run(std::string& typedAhead) {
    RawModeGuard guard{terminal_};
    std::string pending = std::exchange(typedAhead, {});
    char buf[32];
    for (;;) {
      std::string_view read = pending;
      if (read.empty()) {
        ssize_t n = readSome(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) return answer();  // the terminal has gone away
        read = std::string_view(buf, static_cast<std::size_t>(n));
      }
      for (const Key& key : keys_.decode(read)) {
        if (std::optional<Outcome> done = apply(key)) {
          if (done->interrupted) return std::nullopt;
          typedAhead = read.substr(key.end);
          return answer();
        }
      }
      pending.clear();
    }
  }

 private:
  struct Outcome {
    bool interrupted = false;  // Ctrl-C; otherwise the line is the answer
  };

  // Acts on one key. Returns how the question ended, or nothing while it
  // goes on.
  std::optional<Outcome> apply(const Key& key) {
    using K = Key::Kind;
    switch (key.kind) {
      case K::Enter:
        return endLine();
      case K::Control:
        return controlKey(key.control);
      case K::Text:
        insert(key.text);
        break;
      case K::Home:
        jumpTo(0);
        break;
      case K::End:
        jumpTo(line_.size());
        break;
      case K::Left:
        moveTo(previousStop(cursor_));
        break;
      case K::Right:
        moveTo(nextStop(cursor_));
        break;
      case K::WordLeft:
        moveTo(wordStartBefore(cursor_));
        break;
      case K::WordRight:
        moveTo(wordEndAfter(cursor_));
        break;
      case K::Delete:
        deleteForward();
        break;
      case K::Other:
        break;
    }
    return std::nullopt;
  }

  std::optional<Outcome> controlKey(unsigned char key) {
    switch (key) {
      case 3:
        moveToLastRow();
        terminal_.leaveRawMode();
        emit("\r\n");
        return Outcome{.interrupted = true};
      case 4:
        if (line_.empty()) return endLine();
        deleteForward();
        break;
      case 21:
        line_.clear();
        cursor_ = 0;
        redraw();
        break;
      case 1:
        jumpTo(0);
        break;
      case 5:
        jumpTo(line_.size());
        break;
      case 23:
        if (cursor_ > 0) erase(wordStartBefore(cursor_), cursor_);
        break;
      case 127:
      case 8:
        if (cursor_ > 0) erase(previousStop(cursor_), cursor_);
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  std::string answer() const { return trimSpace(text()); }

  std::string text() const { return toUtf8(line_); }

  // A zero-width mark belongs to the character before it: the cursor never
  // stops between them, and they are deleted together. Masked, every
  // character shows as a star of its own.
  bool joinsPrevious(std::size_t i) const { return !masked_ && i < line_.size() && columnWidth(line_[i]) == 0; }
  std::size_t previousStop(std::size_t i) const {
    if (i == 0) return 0;
    --i;
    while (i > 0 && joinsPrevious(i)) --i;
    return i;
  }
  std::size_t nextStop(std::size_t i) const {
    if (i == line_.size()) return i;
    ++i;
    while (joinsPrevious(i)) ++i;
    return i;
  }

  // Words as Ctrl-W counts them: runs of characters other than white space.
  std::size_t wordStartBefore(std::size_t i) const {
    while (i > 0 && isUnicodeSpace(line_[i - 1])) --i;
    while (i > 0 && !isUnicodeSpace(line_[i - 1])) --i;
    return i;
  }
  std::size_t wordEndAfter(std::size_t i) const {
    while (i < line_.size() && isUnicodeSpace(line_[i])) ++i;
    while (i < line_.size() && !isUnicodeSpace(line_[i])) ++i;
    return i;
  }

  // Leaves the cursor below the answer on a fresh row, the line given.
  Outcome endLine() {
    moveToLastRow();
    emit("\r\n");
    terminal_.leaveRawMode();
    return Outcome{};
  }

  // Moves the cursor and redraws, also when it stays where it was.
  void jumpTo(std::size_t to) {
    cursor_ = to;
    redraw();
  }

  // Moves the cursor, redrawing only when it moved.
  void moveTo(std::size_t to) {
    if (to == cursor_) return;
    cursor_ = to;
    redraw();
  }

  void erase(std::size_t from, std::size_t to) {
    line_.erase(from, to - from);
    cursor_ = from;
    redraw();
  }

  void deleteForward() {
    if (cursor_ < line_.size()) erase(cursor_, nextStop(cursor_));
  }

  // A run of typed or pasted text, its control characters already dropped.
  // Redraws also when nothing is left of it.
  void insert(std::u32string_view text) {
    line_.insert(cursor_, text);
    cursor_ += text.size();
    redraw();
  }

  static std::size_t width() { return static_cast<std::size_t>(terminalColumns(STDOUT_FILENO)); }

  void redraw() {
    const std::u32string shown = masked_ ? std::u32string(line_.size(), U'*') : line_;
    emit(view_.redraw(shown, cursor_, width()));
  }

  void moveToLastRow() { emit(view_.moveToLastRow(width())); }

  Prompter::TerminalState& terminal_;
  PromptView view_;
  KeyDecoder keys_;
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
  // Only a terminal understands the request; a pipe or a file would keep it.
  bracketedPaste = isatty(STDOUT_FILENO) == 1;
  if (bracketedPaste) emit(bracketedPasteOn);
  return true;
}

void Prompter::TerminalState::restoreLocked() {
  if (!raw) return;
  if (bracketedPaste) emit(bracketedPasteOff);
  bracketedPaste = false;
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
    if (!line) return std::string();
    // An answer may be printed back (a path in an error line): escape bytes
    // from a pipe must not reach the terminal. A token keeps them, so that it
    // is refused as a whole rather than silently changed.
    return trimSpace(masked ? *line : withoutControls(*line));
  }
  return Editor(terminal_, prompt, masked).run(typedAhead_);
}

void Prompter::restoreTerminalIfRaw() {
  std::lock_guard lock(terminal_.mutex);
  terminal_.closed = true;
  terminal_.restoreLocked();
}

}  // namespace tavix
