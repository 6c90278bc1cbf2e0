// The command-line commands that set and clear the two saved settings. Each
// one prints its outcome and returns the status the run ends with.
#pragma once

#include <optional>
#include <string_view>

#include "console/line_editor.h"

namespace tavix {

// "--reset-hf-token": deletes the token file; 0, or 1 when a token file
// exists but cannot be deleted.
int resetHFTokenCommand();

// "--set-hf-token=...": refused, since the token would show in the process
// list and the shell history; 1 and nothing saved.
int refuseHFTokenArgument();

// "--set-hf-token": asks for the token with a masked prompt and saves it;
// 0 once it is written, 1 for an empty answer or a failed save, 130 for a
// Ctrl-C at the prompt.
int setHFTokenCommand(Prompter& prompter);

// "--reset-llama-path": deletes the merge-tool path file, like the token.
int resetLlamaPathCommand();

// "--set-llama-path[=PATH]": saves the given path (trimmed), or asks for one
// when none is given; 0 once it is written, 1 when the path names no file or
// cannot be saved, 130 for a Ctrl-C at the prompt.
int setLlamaPathCommand(Prompter& prompter, std::optional<std::string_view> given);

}  // namespace tavix
