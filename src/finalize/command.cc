#include "finalize/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace tavix::finalize {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first match along PATH (an empty entry meaning the working directory);
// none when there is no match or the first one was found relative to the
// working directory.
std::optional<std::string> lookPath(const std::string& program, const std::optional<std::string>& searchPath) {
  if (!searchPath) return std::nullopt;
  std::string_view rest = *searchPath;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::string dir = entry.empty() ? "." : std::string(entry);
    std::string candidate = dir + "/" + program;
    if (!isExecutableFile(candidate)) continue;
    if (dir.front() != '/') return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolveCommand(const std::string& program, const std::optional<std::string>& searchPath) {
  if (program.find('/') == std::string::npos) return lookPath(program, searchPath);
  if (!isExecutableFile(program)) return std::nullopt;
  return program;
}

int runCommandInherit(const std::string& program, const std::vector<std::string>& arguments,
                      const std::optional<std::string>& searchPath) {
  auto resolved = resolveCommand(program, searchPath);
  if (!resolved) return 1;
  const std::string& executable = *resolved;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return 1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 1;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The interrupt watcher may block signals in this process; the tool must
  // still stop on Ctrl-C like any program started from the shell.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  // Whatever we printed must stand before the tool's own output.
  std::fflush(stdout);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace tavix::finalize
