// The settings kept between runs, each a small file in the settings directory
// ~/.config/tavix: the hub access token and the path of the merge tool. Only
// files are read and written here; asking for a value is the caller's part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavix {

inline constexpr std::string_view mergeToolName = "llama-gguf-split";
// Modes of newly created settings files: the token is a secret.
inline constexpr mode_t tokenFileMode = 0600;
inline constexpr mode_t pathFileMode = 0644;

// The settings directory, created with its missing parents (mode 0755) on
// every call, creation failures ignored; empty when HOME is unset or empty.
std::string getConfigDir();

// The token file and the merge-tool path file in the settings directory;
// empty when there is no home directory.
std::string getHFTokenPath();
std::string getLlamaSplitPath();

// "~/rest" becomes the home directory joined with rest; any other path, and
// every path when there is no home directory, is returned unchanged.
std::string expandHome(std::string_view path);

// True when the path names an existing entry that is not a directory, links
// followed.
bool isUsableFile(const std::string& path);

// The value stored in a settings file, white space trimmed; nothing when the
// file is missing, unreadable or empty after trimming.
std::optional<std::string> readSetting(const std::string& path);

// Stores the value followed by "\n" in a new file of mode `mode` that is
// renamed over the path, so an older file's mode and a symbolic link there
// are both replaced. Returns the system's reason when the file cannot be
// created, written or renamed; the path is then left as it was.
Status writeSetting(const std::string& path, std::string_view value, mode_t mode);

}  // namespace tavix
