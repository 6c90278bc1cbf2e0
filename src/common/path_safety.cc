#include "common/path_safety.h"

#include "common/paths.h"
#include "common/text.h"

namespace tavix {

Result<std::string> sanitizeRemotePath(std::string_view path) {
  if (path.empty()) return errorf("empty file name");
  // Checked first: a backslash is a separator elsewhere and a NUL would cut
  // the path short in a system call, whatever else is wrong with it.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return errorf("invalid characters in {}", quote(path));
  }
  if (path[0] == '/') return errorf("absolute path {}", quote(path));
  if (path.size() >= 2 && path[1] == ':') return errorf("drive-letter path {}", quote(path));
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return errorf("unsafe path component in {}", quote(path));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Last, so a path refused above keeps its message: a name that would move
  // the cursor, clear the screen or forge a table row when printed.
  if (hasControlCharacter(path)) return errorf("invalid characters in {}", quote(path));
  return std::string(path);
}

bool pathWithinDir(std::string_view dir, std::string_view target) {
  const std::optional<std::string> rel = relativePath(dir, target);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !startsWith(*rel, "../") && !startsWith(*rel, "/");
}

}  // namespace tavix
