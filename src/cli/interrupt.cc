#include "cli/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "cli/records.h"
#include "common/exit.h"
#include "settings/line_editor.h"

namespace tavix {
namespace {

int notifyPipe[2] = {-1, -1};

// Only async-signal-safe work here: hand the signal to the watcher. A full
// pipe drops the notification, which is fine: two pending ones already end
// the process.
void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(notifyPipe[1], &b, 1);
  errno = saved;
}

[[noreturn]] void endInterrupted() {
  // A prompt may hold the terminal in raw mode; give the user a sane terminal back.
  restoreTerminalIfRaw();
  std::fputs("\n", stdout);
  exitProcess(130);
}

void watch() {
  int count = 0;
  for (;;) {
    unsigned char b;
    ssize_t n = read(notifyPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ++count;
    if (count > 1 || downloadActive.load() == 0) endInterrupted();
    cancelRequested.store(1);
    std::fputs("\n\nCancellation requested.\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace

void armInterruptHandling() {
  if (pipe2(notifyPipe, O_CLOEXEC) != 0) return;
  fcntl(notifyPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread(watch).detach();
}

}  // namespace tavix
