// Runs a program on a pseudo-terminal for end-to-end tests of terminal
// behaviour: raw mode, keys, redraws, masking and Ctrl-C as a key.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::testing {

// What the line editor prints as it enters and leaves raw mode at a
// terminal: bracketed paste switched on and off.
inline const std::string pasteOn = "\033[?2004h", pasteOff = "\033[?2004l";

class PtyProcess {
 public:
  // Starts the program with the terminal as its standard input, output and
  // error and as its controlling terminal, with exactly the environment given.
  PtyProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env);
  // Runs `body` in a forked copy of this process instead, with the terminal
  // set up the same way; the child ends with the status `body` returns.
  explicit PtyProcess(const std::function<int()>& body);
  ~PtyProcess();  // kills the child if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Sets the terminal's width (TIOCSWINSZ), as a resized window does. The
  // terminal starts with 200 columns.
  void setColumns(int columns);

  // Types bytes at the terminal.
  void send(std::string_view bytes);

  // Types bytes at the terminal and waits until the program has read them, so
  // each call reaches it as a read of its own.
  void sendKey(std::string_view bytes);

  // Closes the controlling side, as when a terminal window is closed: the
  // program's reads from the terminal end. No output is collected afterwards.
  void hangUp();

  // Collects output until everything printed so far ends with `text`, or the
  // time is up; returns whether it did.
  bool waitForEnding(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Collects output until `done` holds for everything printed so far, or the
  // time is up; returns whether it did.
  bool waitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Waits until the program has switched the terminal out of canonical mode,
  // so keys sent from now on reach it unechoed, one read at a time.
  bool waitForRawMode(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Waits for the child to end and collects the rest of its output. Returns
  // its exit status, or -1 when it was ended by a signal or did not end in
  // time (it is killed then).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Everything the program printed so far.
  const std::string& output() const { return out_; }

  // The terminal's current attributes (the test keeps its own handle on the
  // terminal, so they can be read after the child has ended).
  termios attributes() const;
  // The attributes the terminal had before the program started.
  const termios& initialAttributes() const { return initial_; }

 private:
  // Forks; the child gets the terminal as its standard streams and
  // controlling terminal, then runs `child`, which must not return.
  void openTerminal();
  void start(const std::function<void()>& child);

  // Reads what is available within the timeout; false when nothing came.
  bool pump(std::chrono::milliseconds timeout);

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  termios initial_{};
};

}  // namespace tavix::testing
