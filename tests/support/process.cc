/*
 * Starts programs with pipes on their three standard streams and gathers what they print, next to
 * file helpers for tests. spawn() forks and executes; collect() then feeds input, drains both
 * outputs and reaps the child. runProgram() does both in one call, while Child keeps the process
 * between them so a test can signal it or watch its output first. The rest manages temporary
 * directories and writes files with controlled timestamps.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavix::testing {

namespace {

// The parent's pipe ends: in is written to, out and err are read from. Whoever receives them must
// close them.
struct Spawned {
  pid_t pid;
  int in, out, err;
};

// The program path is used as given, without a PATH search, and the child sees only options.env.
// Failures after the fork show up as exit codes: 126 when the directory change fails, 127 when the
// program cannot be executed.
Spawned spawn(const std::string& program, const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the new program; holding the write end of its own
  // stdin, it would never see end of file. The dup2 copies on 0, 1 and 2 do not carry the flag and
  // stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");

  // argv and envp point into these stores, so each store is complete before its pointers are
  // taken. All of it is built before the fork, leaving the child nothing to allocate here.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit) {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
      // program.
      rlimit lim{static_cast<rlim_t>(*options.fileSizeLimit), static_cast<rlim_t>(*options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (options.openFileLimit) {
      rlimit lim{static_cast<rlim_t>(*options.openFileLimit), static_cast<rlim_t>(*options.openFileLimit)};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (options.addressSpaceLimit) {
      rlimit lim{static_cast<rlim_t>(*options.addressSpaceLimit), static_cast<rlim_t>(*options.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &lim);
    }
    // Ignored signals stay ignored across execve, unlike handlers, which are reset.
    for (int signo : options.ignoredSignals) ::signal(signo, SIG_IGN);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end of out or err, reading them
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// Feeds stdin, collects both outputs until the child closes them, then reaps
// it. A child still running at the deadline is killed.
RunResult collect(const Spawned& child, const std::string& stdinText,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  RunResult result;
  std::size_t written = 0;
  int inFd = child.in;
  // With nothing to send, the child sees end of file at once. Child's callers pass -1 here, for
  // which close() merely fails.
  if (stdinText.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a long text could wait for a child that is itself waiting for its output
    // to be read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  ::signal(SIGPIPE, SIG_IGN);
  int outFd = child.out, errFd = child.err;
  // Ends at end of file on both pipes rather than at the child's exit, so output still buffered in
  // them is not lost.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as already past.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Its outputs close when it dies.
        kill(child.pid, SIGKILL);
        // Without a deadline the loop goes on draining what the child wrote before it was killed,
        // and the signal is sent only once.
        deadline.reset();
        continue;
      }
      timeout = static_cast<int>(left.count());
    }
    int ready = poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // revents also reports a hangup, which is how a closed pipe without data gets to the read
      // below and its 0 result.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t k = write(inFd, stdinText.data() + written, stdinText.size() - written);
        if (k > 0) written += static_cast<std::size_t>(k);
        // A failed write, such as EPIPE from a child that closed its stdin, drops the rest of the
        // text without failing the run.
        if (k < 0 || written == stdinText.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == outFd ? result.out : result.err;
      if (k > 0) {
        sink.append(buf, static_cast<std::size_t>(k));
      } else {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  // The child may close its outputs before taking all its input. Closing the pipe first lets a
  // child still reading see the end, so waitpid is not left waiting for it.
  if (inFd >= 0) close(inFd);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two is set: exitCode stays -1 after a signal, and signal stays 0 after a
  // normal exit.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

RunResult runProgram(const std::string& program, const RunOptions& options) {
  return collect(spawn(program, options), options.stdinText);
}

Child::Child(const std::string& program, const RunOptions& options) {
  Spawned s = spawn(program, options);
  pid_ = s.pid;
  out_ = s.out;
  err_ = s.err;
  // Answers are small: hand them over now, so prompts never wait for wait().
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // The pipe is still blocking here, so text beyond its capacity holds up the constructor until
  // the child reads. A child that has already closed its stdin ends the loop quietly.
  while (written < options.stdinText.size()) {
    ssize_t k = write(s.in, options.stdinText.data() + written, options.stdinText.size() - written);
    if (k <= 0 && errno != EINTR) break;
    if (k > 0) written += static_cast<std::size_t>(k);
  }
  close(s.in);
  in_ = -1;
}

// Going through wait() after the kill also reaps the process and closes both pipes.
Child::~Child() {
  if (!waited_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

// Call it before wait(): once the child is reaped, its pid may belong to another process.
void Child::signal(int signo) const { kill(pid_, signo); }

// Call this or waitAtMost() once: collect() closes the pipes and reaps the child. Text that
// awaitOutput() already took from the pipe goes back in front.
RunResult Child::wait() {
  waited_ = true;
  RunResult result = collect({pid_, -1, out_, err_}, "");
  result.out.insert(0, outSoFar_);
  return result;
}

// The limit counts from this call, not from the child's start.
RunResult Child::waitAtMost(std::chrono::milliseconds limit) {
  waited_ = true;
  RunResult result = collect({pid_, -1, out_, err_}, "", std::chrono::steady_clock::now() + limit);
  result.out.insert(0, outSoFar_);
  return result;
}

// Matches do not overlap, so "aa" occurs twice in "aaaa". part must not be empty, or the search
// would never advance. Standard error is left unread until wait().
bool Child::awaitOutput(const std::string& part, int times, std::chrono::milliseconds limit) {
  auto count = [&] {
    int n = 0;
    for (auto at = outSoFar_.find(part); at != std::string::npos; at = outSoFar_.find(part, at + part.size())) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts over all text so far, so output read by an earlier call counts too, and a match split
  // between two reads is found.
  while (count() < times && out_ >= 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{out_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[65536];
    ssize_t k = read(out_, buf, sizeof buf);
    if (k > 0) {
      outSoFar_.append(buf, static_cast<std::size_t>(k));
    } else if (k == 0 || errno != EINTR) {
      close(out_);
      // Marks the stream as finished, so a later collect() polls standard error alone.
      out_ = -1;
    }
  }
  return count() >= times;
}

std::string tavixBinary() { return TAVIX_BINARY_PATH; }
std::string toolPath(const std::string& name) { return std::string(TAVIX_TOOLS_PATH) + "/" + name; }
std::string sourcePath(const std::string& relative) { return std::string(TAVIX_SOURCE_DIR) + "/" + relative; }

TempDir::TempDir(const std::string& parent) {
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  // mkdtemp replaces the X's in place, so it needs this writable copy.
  std::string templ = (base / "tavix-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, in case a test took write bits away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before increment() opens the directory, so its contents can be listed. Links are
    // skipped because chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

// A missing file reads as an empty string; exists() tells the two apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeFileKeepingTime(const std::string& path, const std::string& content, const std::string& timeOf) {
  struct stat was;
  // Read before the write below, which would change the times when path is its own source.
  if (::stat((timeOf.empty() ? path : timeOf).c_str(), &was) != 0)
    throw std::runtime_error("no file to take the time of");
  {
    // The inner scope closes the stream first; a flush after utimensat would stamp the file anew.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

void zeroKeepingTime(const std::string& path, off_t offset, std::size_t length) {
  struct stat was;
  if (::stat(path.c_str(), &was) != 0) throw std::runtime_error("no file to zero");
  const std::string zeros(length, '\0');
  // Opened without O_TRUNC or O_CREAT, so the inode and the other bytes stay. The range must lie
  // within the file, or the write would extend it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the file to zero");
  const ssize_t n = ::pwrite(fd, zeros.data(), zeros.size(), offset);
  ::close(fd);
  if (n != static_cast<ssize_t>(length)) throw std::runtime_error("cannot zero the file");
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

void letTheFileClockPass(std::chrono::nanoseconds span) {
  // Files are stamped from the coarse clock (or a finer one), never an
  // earlier one: once it has passed, so has every file's.
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  // The coarse clock lags the one read here by up to a tick, so even a span of zero waits for it
  // to catch up and pass.
  const auto until = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec) + span;
  for (;;) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    if (std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec) > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace tavix::testing
