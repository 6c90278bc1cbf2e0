// Interrupt handling: SIGINT and SIGTERM during a download cancel it cleanly;
// at any other moment, or the second time, they end the run at once.
#pragma once

#include <thread>

#include "common/cancel.h"
#include "console/line_editor.h"

namespace tavix {

// Routes SIGINT and SIGTERM to a watcher thread for as long as it lives. The
// first signal during a download raises the cancel request and prints
// "Cancellation requested."; any other signal gives the terminal back (when a
// prompt holds it in raw mode) and ends the process with status 130. Build it
// first thing, before any other thread exists; at most one at a time.
class InterruptWatcher {
 public:
  InterruptWatcher(Cancellation& cancel, Prompter& prompter);
  // Stops watching: from then on SIGINT and SIGTERM end the process at once
  // with status 130.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  void watch();

  Cancellation& cancel_;
  Prompter& prompter_;
  std::thread thread_;
};

}  // namespace tavix
