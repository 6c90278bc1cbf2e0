// The settings a run needs before it starts, asked for when nothing is saved.
#pragma once

#include <string>

#include "cli/exit.h"
#include "console/line_editor.h"

namespace tavix {

// The access token from HF_TOKEN, the token file or a masked prompt (saved
// then, best effort). Never empty: without an answer it prints an error and
// stops with 1; a Ctrl-C at the prompt stops with 130.
OrExit<std::string> ensureHFToken(Prompter& prompter);

// The merge tool's path from the path file or a prompt (saved then, best
// effort); empty when the user skips the prompt. A saved path that no longer
// names a file is deleted silently. A typed path that names no file prints an
// error and stops with 1; a Ctrl-C at the prompt stops with 130.
OrExit<std::string> ensureLlamaSplitTool(Prompter& prompter);

}  // namespace tavix
