// Runs a program as a child process for end-to-end tests: its own
// environment, working directory and standard input; captures what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix::testing {

struct RunOptions {
  // Each member has an initializer, so a designated list may name only some.
  std::vector<std::string> args{};           // after the program path
  std::map<std::string, std::string> env{};  // the whole environment
  std::string stdinText{};                   // piped to the child, then closed
  std::string cwd{};                         // empty: the current directory
  std::optional<long> fileSizeLimit{};       // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  std::optional<long> openFileLimit{};       // RLIMIT_NOFILE, soft and hard
  std::optional<long> addressSpaceLimit{};   // RLIMIT_AS in bytes, soft and hard
  std::vector<int> ignoredSignals{};         // ignored from the start, as a shell's background job
};

struct RunResult {
  std::string out;    // standard output
  std::string err;    // standard error
  int exitCode = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;     // the ending signal, if any
};

RunResult runProgram(const std::string& program, const RunOptions& options);

// A child started in the background, for tests that signal it while it runs.
// Its standard input gets stdinText and is closed; output is collected by wait().
class Child {
 public:
  Child(const std::string& program, const RunOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  void signal(int signo) const;
  RunResult wait();
  // As wait(), but a child still running after `limit` is killed (SIGKILL
  // in the result): a test that expects an end gets a failure, not a hang.
  RunResult waitAtMost(std::chrono::milliseconds limit);
  // Reads its standard output until part has appeared `times` times, the
  // output closed, or `limit` passed; returns whether it appeared so often.
  // What was read stays part of the output wait() returns.
  bool awaitOutput(const std::string& part, int times, std::chrono::milliseconds limit);

 private:
  std::string outSoFar_;  // read by awaitOutput
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
};

// The built tavix binary and the folder holding the test programs.
std::string tavixBinary();
std::string toolPath(const std::string& name);
// A file of the checkout, such as the bash completion under doc/.
std::string sourcePath(const std::string& relative);

// A fresh directory below the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  // Below parent instead, when given.
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh directory on /dev/shm, a different file system from the temporary
// folder, so renames between the two fail with EXDEV.
class ShmDir : public TempDir {
 public:
  ShmDir() : TempDir("/dev/shm") {}
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Writes content to path and gives it the access and modification times
// that timeOf (path itself when empty) had before, as a tool that keeps times
// would.
void writeFileKeepingTime(const std::string& path, const std::string& content, const std::string& timeOf = "");
// Overwrites length bytes at offset with zeros in place (same inode and
// size) and puts the access and modification times back, as a tool that
// rewrites a block and keeps times would: only the change time shows it.
void zeroKeepingTime(const std::string& path, off_t offset, std::size_t length);
// Returns once the clock that stamps files has moved past now by more than
// span, so that a change made next to any file is that much later than
// anything stamped before the call.
void letTheFileClockPass(std::chrono::nanoseconds span);
bool exists(const std::string& path);
// Whether part occurs in text (a run's output, say).
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace tavix::testing
