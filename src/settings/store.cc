#include "settings/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/records.h"
#include "common/exit.h"
#include "common/paths.h"
#include "common/fs.h"
#include "common/text.h"
#include "settings/line_editor.h"

namespace tavix {

namespace {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::string settingsFile(std::string_view name) {
  std::string dir = getConfigDir();
  return dir.empty() ? dir : joinPath(dir, name);
}

Error systemError() { return Error{std::strerror(errno)}; }

}  // namespace

std::string getConfigDir() {
  std::string home = homeDir();
  if (home.empty()) return {};
  std::string dir = joinPath(home, ".config", programName);
  // Best effort: a failure shows up later as a settings file that cannot be read or written.
  (void)makeDirs(dir);
  return dir;
}

std::string getHFTokenPath() { return settingsFile("hf-token"); }
std::string getLlamaSplitPath() { return settingsFile("llama-split-path"); }

std::string expandHome(std::string_view path) {
  std::string home = homeDir();
  if (home.empty() || !startsWith(path, "~/")) return std::string(path);
  return joinPath(home, path.substr(2));
}

bool isUsableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> readSetting(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string value = trimSpace(content);
  if (value.empty()) return std::nullopt;
  return value;
}

Status writeSetting(const std::string& path, std::string_view value, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError();
  std::string content(value);
  content += '\n';
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = n < 0 ? systemError() : Error{"short write"};
      ::close(fd);
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return systemError();
  return {};
}

std::string ensureHFToken() {
  const char* env = std::getenv("HF_TOKEN");
  if (env) {
    std::string token = trimSpace(env);
    if (!token.empty()) return token;
  }
  std::string path = getHFTokenPath();
  if (!path.empty()) {
    if (auto saved = readSetting(path)) return *saved;
  }
  std::string answer = readLineMode("Enter Hugging Face Access Token (HF_TOKEN): ", true);
  if (answer.empty()) {
    fmt::print("Error: Hugging Face token is required to proceed.\n");
    exitProcess(1);
  }
  // Saving is a convenience for later runs; this run has its token either way.
  if (!path.empty()) (void)writeSetting(path, answer, tokenFileMode);
  return answer;
}

std::string ensureLlamaSplitTool() {
  std::string path = getLlamaSplitPath();
  if (!path.empty()) {
    if (auto saved = readSetting(path)) {
      std::string tool = expandHome(*saved);
      if (isUsableFile(tool)) return tool;
      // The tool has moved or gone: forget it and ask again.
      ::unlink(path.c_str());
    }
  }
  std::string answer = readLineMode(
      fmt::format("Enter the absolute path to '{}' (leave empty to skip split/merge): ",
                  mergeToolName),
      false);
  if (answer.empty()) return {};
  std::string tool = expandHome(answer);
  if (!isUsableFile(tool)) {
    fmt::print("Error: '{}' is not a valid file.\n", tool);
    exitProcess(1);
  }
  if (!path.empty()) (void)writeSetting(path, tool, pathFileMode);
  return tool;
}

}  // namespace tavix
