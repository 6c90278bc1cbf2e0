// Runs a piece of this test program in a forked child with its own standard
// input, environment and working directory: for code that reads standard
// input through process-wide state or ends the process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace tavix::testing {

struct ChildRun {
  std::string out;    // what the child printed
  std::string value;  // the text `body` returned, when it returned
  int exitCode = -1;  // exit status, -1 when ended by a signal
};

// Environment changes for the child: a value sets the variable, none unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// `stdinText` is piped in and closed (so it must fit into a pipe's buffer,
// unless the child reads it all);
// the child's umask is 022 so created modes are predictable.
inline ChildRun runInChild(const std::function<std::string()>& body, const std::string& stdinText,
                           const EnvChanges& env = {}, const std::string& cwd = {}) {
  int in[2], out[2], res[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(res, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Only the copies on 0 and 1 may stay open, or standard input never ends.
    for (int fd : {in[0], in[1], out[0], out[1], res[0]}) close(fd);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    umask(022);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::string value = body();
    std::fflush(stdout);
    if (write(res[1], value.data(), value.size()) < 0) _exit(125);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  close(res[1]);
  // The child may stop reading early and end; what it leaves unread is lost.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < stdinText.size()) {
    ssize_t n = write(in[1], stdinText.data() + written, stdinText.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);
  ChildRun run;
  run.out = drain(out[0]);
  run.value = drain(res[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh home directory for tests of the settings files: where they live,
// and the environment that points a child at it.
class SettingsHomeTest : public ::testing::Test {
 protected:
  std::string settings(const std::string& name) const { return home_.path() + "/.config/tavix/" + name; }
  EnvChanges env(std::optional<std::string> hfToken = std::nullopt) const {
    return {{"HOME", home_.path()}, {"HF_TOKEN", hfToken}};
  }

  TempDir home_;
};

}  // namespace tavix::testing
