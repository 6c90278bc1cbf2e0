#include "cli/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli/exit.h"

namespace tavix {
namespace {

// The one value a signal handler touches: the pipe that hands signals to the
// watcher thread.
int g_signalPipe[2] = {-1, -1};

// Written by the destructor to end the watcher; no signal has number 0.
constexpr unsigned char stopByte = 0;

// Only async-signal-safe work here: hand the signal to the watcher. A full
// pipe drops the notification, which is fine: two pending ones already end
// the process.
void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// After the watcher has gone: an interrupt while the process winds down
// still ends it as every interrupt does, with 130, and is never taken for a
// death by signal.
void onLateSignal(int) {
  // Only _exit is async-signal-safe here; the destructor flushed what was printed.
  _exit(130);
}

// Whether signo was ignored when the process started: a shell starts a
// script's background job with SIGINT ignored, so that a Ctrl-C meant for the
// script does not reach it. Such a signal stays ignored.
bool ignoredAtStart(int signo) {
  struct sigaction old {};
  return sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void setHandler(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

}  // namespace

InterruptWatcher::InterruptWatcher(Cancellation& cancel, Prompter& prompter) : cancel_(cancel), prompter_(prompter) {
  for (int signo : {SIGINT, SIGTERM})
    if (!ignoredAtStart(signo)) watched_.push_back(signo);
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
  fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    // No thread could be made (the address space is nearly used up): the
    // run cannot be cancelled cleanly, so it does not start; main says why.
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
    throw std::system_error(e.code(), "could not start a thread");
  }
  for (int signo : watched_) setHandler(signo, onSignal);
}

InterruptWatcher::~InterruptWatcher() {
  if (!thread_.joinable()) return;
  std::fflush(stdout);
  for (int signo : watched_) setHandler(signo, onLateSignal);
  unsigned char b = stopByte;
  while (write(g_signalPipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(g_signalPipe[0]);
  close(g_signalPipe[1]);
  g_signalPipe[0] = g_signalPipe[1] = -1;
}

void InterruptWatcher::setLastWords(std::function<void()> lastWords) {
  std::lock_guard lock(lastWordsMutex_);
  lastWords_ = std::move(lastWords);
}

void InterruptWatcher::watch() {
  int count = 0;
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_signalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == stopByte) return;
    ++count;
    if (count > 1 || !cancel_.downloadActive()) {
      // A prompt may hold the terminal in raw mode; give the user a sane terminal back.
      prompter_.restoreTerminalIfRaw();
      std::fputs("\n", stdout);
      {
        std::lock_guard lock(lastWordsMutex_);
        if (lastWords_) lastWords_();
      }
      exitProcess(130);
    }
    cancel_.request([] {
      std::fputs("\n\nCancellation requested.\n", stdout);
      std::fflush(stdout);
    });
  }
}

}  // namespace tavix
