/*
 * Rewrites paths as plain text. cleanPath gives the normal form the rest builds on: joinPath and
 * dirName return cleaned text, and relativePath cleans both sides before comparing them element by
 * element. baseName works on the raw text, and expandHome cleans only a path it expands.
 */
#include "common/paths.h"

#include <vector>

namespace tavix {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels only a real name before it. After another "..", or at the start of a
      // relative path, it is kept, so "a/../../b" becomes "../b"; a rooted path drops it, so
      // "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string expandHome(std::string_view path, std::string_view home) {
  if (home.empty() || !path.starts_with("~/")) return std::string(path);
  return joinPath(home, path.substr(2));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // A leading "/" in b does not restart the path: "/a" and "/b" give "/a/b". A ".." in b still
  // takes effect, so "a" and "../b" give "b".
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = joinPath(a, b);
  return joinPath(ab, c);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in so that "/file" yields "/"; without it the text would be empty and clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

namespace {

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> relativePath(std::string_view baseIn, std::string_view targetIn) {
  std::string base = cleanPath(baseIn);
  std::string target = cleanPath(targetIn);
  if (base == target) return std::string(".");
  // Left in, "." would count as a folder to climb out of and put a false ".." in front.
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targetRooted = !target.empty() && target[0] == '/';
  if (baseRooted != targetRooted) return std::nullopt;
  auto b = elements(base);
  auto t = elements(target == "." ? std::string_view() : std::string_view(target));
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t k = common; k < b.size(); ++k) {
    // Leading back down from ".." needs a folder name the text does not hold: base "../a" and
    // target "b" have no answer, while "../a" to "../b" shares the ".." and gives "../b".
    if (b[k] == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out.append(t[k]);
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace tavix
