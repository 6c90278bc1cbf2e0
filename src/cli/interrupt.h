// Interrupt handling: SIGINT and SIGTERM during a download cancel it cleanly;
// at any other moment, or the second time, they end the run at once.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "console/line_editor.h"

namespace tavix {

// Routes SIGINT and SIGTERM (each unless it was ignored when the process
// started, as in a shell's background job: then it stays ignored) to a
// watcher thread for as long as it lives. The
// first signal during a download raises the cancel request and prints
// "Cancellation requested."; any other signal gives the terminal back (when a
// prompt holds it in raw mode) and ends the process with status 130. Build it
// first thing, before any other thread exists; at most one at a time.
// Throws std::system_error "could not start a thread: ..." when its thread
// cannot be made (then nothing is routed).
class InterruptWatcher {
 public:
  InterruptWatcher(Cancellation& cancel, Prompter& prompter);
  // Stops watching: from then on SIGINT and SIGTERM end the process at once
  // with status 130.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // What to do on the watcher's thread right before an interrupt ends the
  // process (a script's document written, say); nothing when empty. Once
  // this returns, an earlier one is no longer running and will not run.
  void setLastWords(std::function<void()> lastWords);

 private:
  void watch();

  Cancellation& cancel_;
  Prompter& prompter_;
  std::mutex lastWordsMutex_;  // held while the last words run, so they outlive no one
  std::function<void()> lastWords_;
  std::vector<int> watched_;  // the signals routed to the watcher
  std::thread thread_;
};

// Sets the watcher's last words for as long as it lives, then clears them.
class LastWords {
 public:
  LastWords(InterruptWatcher& watcher, std::function<void()> lastWords) : watcher_(watcher) {
    watcher_.setLastWords(std::move(lastWords));
  }
  ~LastWords() { watcher_.setLastWords({}); }
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;

 private:
  InterruptWatcher& watcher_;
};

}  // namespace tavix
