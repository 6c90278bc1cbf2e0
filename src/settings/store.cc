#include "settings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/version.h"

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

Error systemError(int error) { return Error{std::strerror(error)}; }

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

std::string expandHome(std::string_view path) { return expandHome(path, homeDir()); }

bool isUsableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> readSetting(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = readSome(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  std::string value = trimSpace(content);
  if (value.empty()) return std::nullopt;
  return value;
}

Status writeSetting(const std::string& path, std::string_view value, mode_t mode) {
  // A fresh file beside the target, renamed over it: the mode is the one
  // asked for even when an older file had another, and a symbolic link at
  // the target is replaced, never written through.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return systemError(errno);
  auto fail = [&](int error) -> Status {
    ::unlink(temp.c_str());
    return systemError(error);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  std::string content(value);
  content += '\n';
  if (auto out = writeAll(fd.get(), content.data(), content.size()); out.error != 0) return fail(out.error);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int error = fd.close(); error != 0) return fail(error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace tavix
