// Lexical path operations on "/"-separated paths. None of them touches the
// file system or resolves a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix {

// The name of every quant's download folder begins with this. Everything at
// and below such a folder is tavix's own: it never follows a link there.
inline constexpr std::string_view incompleteFolderPrefix = ".incomplete_";

// Shortest equivalent path: repeated "/" collapsed, "." elements dropped, each
// ".." removing the element before it ("/.." stays "/", leading ".." of a
// relative path stay), no trailing "/" except for the root; empty becomes ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with one "/" and cleans the result; all parts
// empty gives the empty text.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// "~/rest" as rest below home (when home is known); any other path as it is.
std::string expandHome(std::string_view path, std::string_view home);

// Last element after trailing "/" are removed; "" gives "." and "///" gives "/".
std::string baseName(std::string_view path);

// Everything but the last element, cleaned ("." when there is no "/").
std::string dirName(std::string_view path);

// Relative path that leads from base to target, both cleaned first; none when
// exactly one is absolute or base would need to climb out of unknown parents.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace tavix
