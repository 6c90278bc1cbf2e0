/*
 * Runs a child on a pseudo-terminal and gathers what it prints in out_. Both constructors open the
 * terminal and then fork through start(), which makes the slave side the child's standard streams.
 * No thread reads in the background: output moves from the master side to out_ only inside pump(),
 * which the waiting methods call in short slices between checks of their condition.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tavix::testing {

using Clock = std::chrono::steady_clock;

void PtyProcess::openTerminal() {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  // The copies dup2 makes on 0, 1 and 2 do not inherit close-on-exec, so an executed program keeps
  // its streams but neither of these descriptors.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // pump() reads until nothing is left, which on a blocking descriptor would hang after the last
  // byte.
  fcntl(master_, F_SETFL, O_NONBLOCK);
  // Taken before the fork, so the child cannot have changed them yet.
  initial_ = attributes();
}

void PtyProcess::setColumns(int columns) {
  winsize size{};
  // Reads the current size first so that the row count survives the change.
  ioctl(master_, TIOCGWINSZ, &size);
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &size);
}

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  openTerminal();

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argStore, so the store must be complete before this loop;
  // growing it later could move them. envp depends on envStore in the same way.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  start([&] {
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails.
    _exit(127);
  });
}

PtyProcess::PtyProcess(const std::function<int()>& body) {
  openTerminal();
  start([&] {
    int status = body();
    // _exit does not flush stdio buffers, so anything body left in them would be lost without
    // this.
    std::fflush(nullptr);
    _exit(status);
  });
}

void PtyProcess::start(const std::function<void()>& child) {
  std::fflush(nullptr);  // or the child would print the parent's pending output too
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // TIOCSCTTY needs a session leader without a controlling terminal, which setsid provides, so
    // it comes first.
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    dup2(slave_, 0);
    dup2(slave_, 1);
    dup2(slave_, 2);
    // A child that runs a function keeps no exec-closed copies: an open
    // controlling side here would keep the terminal from ever hanging up.
    close(master_);
    close(slave_);
    // Ignored signals stay ignored across fork and exec, so the parent's settings must not carry
    // over.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    child();
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  // wait() sets pid_ to -1 once the child is reaped, so no signal goes to a number the system may
  // have reused.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  close(slave_);
}

void PtyProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    // EAGAIN means the terminal takes no more input for now; the same bytes are tried again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) throw std::runtime_error("write to terminal failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Bytes the process has taken in through read calls so far, from the kernel's
// I/O accounting; none when that is not available.
std::optional<long long> bytesRead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

}  // namespace

void PtyProcess::sendKey(std::string_view bytes) {
  // A key that reaches the program in the same read as the one before it
  // would be taken as part of it, so wait until the program has read it.
  // The terminal's own queue cannot tell: the bytes enter it a moment after
  // the write.
  std::optional<long long> before = bytesRead(pid_);
  send(bytes);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  if (before) {
    // With 1000 bytes counted before a 3-byte key, the wait ends at 1003.
    auto wanted = *before + static_cast<long long>(bytes.size());
    while (Clock::now() < deadline) {
      std::optional<long long> now = bytesRead(pid_);
      if (!now || *now >= wanted) return;
      // Draining output here lets a child blocked on a full terminal get on to its next read.
      pump(std::chrono::milliseconds(1));
    }
    return;
  }
  // Without the counter, poll the unread bytes on the slave side, first looking only after one
  // pump.
  int pending = 0;
  do {
    pump(std::chrono::milliseconds(50));
  } while (ioctl(slave_, FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < deadline);
}

void PtyProcess::hangUp() {
  close(master_);
  // Tells pump() and the destructor that the descriptor is gone.
  master_ = -1;
}

bool PtyProcess::pump(std::chrono::milliseconds timeout) {
  if (master_ < 0) {
    // Still uses up the time, so the callers' loops do not spin.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  bool got = false;
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return got;
    out_.append(buf, static_cast<std::size_t>(n));
    got = true;
  }
}

bool PtyProcess::waitForEnding(std::string_view text, std::chrono::milliseconds timeout) {
  return waitUntil([text](const std::string& out) { return out.ends_with(text); }, timeout);
}

bool PtyProcess::waitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so output from the last pump still counts and a zero timeout can
    // succeed.
    if (done(out_)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

bool PtyProcess::waitForRawMode(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!(attributes().c_lflag & ICANON)) return true;
    pump(std::chrono::milliseconds(5));
  }
  return false;
}

int PtyProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Does not block, because a child stuck writing to a full terminal could exit only if pump()
    // keeps reading.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    pump(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // Output written just before the exit may still sit in the terminal; read until a pump finds
  // none.
  while (pump(std::chrono::milliseconds(0))) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

termios PtyProcess::attributes() const {
  termios t{};
  if (tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

}  // namespace tavix::testing
