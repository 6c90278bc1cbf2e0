// The command-line commands that set and clear the two saved settings. Each
// one prints its outcome and ends the process.
#pragma once

#include <optional>
#include <string_view>

namespace tavix {

// "--reset-hf-token": deletes the token file; status 0, or 1 when a token
// file exists but cannot be deleted.
[[noreturn]] void resetHFTokenCommand();

// "--set-hf-token=...": refused, since the token would show in the process
// list and the shell history; status 1 and nothing saved.
[[noreturn]] void refuseHFTokenArgument();

// "--set-hf-token": asks for the token with a masked prompt and saves it;
// status 0 once it is written, 1 for an empty answer or a failed save.
[[noreturn]] void setHFTokenCommand();

// "--reset-llama-path": deletes the merge-tool path file, like the token.
[[noreturn]] void resetLlamaPathCommand();

// "--set-llama-path[=PATH]": saves the given path (trimmed), or asks for one
// when none is given; status 0 once it is written, 1 when the path names no
// file or cannot be saved.
[[noreturn]] void setLlamaPathCommand(std::optional<std::string_view> given);

}  // namespace tavix
