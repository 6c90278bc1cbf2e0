// The settings a run needs before it starts, asked for when nothing is saved.
#pragma once

#include <string>
#include <string_view>

#include "cli/exit.h"
#include "common/environment.h"
#include "console/line_editor.h"

namespace tavix {

// The error line for a token that holds a control character (C0 such as CR,
// LF or TAB, DEL, C1): such a token is never sent. `source` names where it
// came from ("HF_TOKEN", the quoted file path, "the prompt").
std::string controlTokenMessage(std::string_view source);

// The access token and where it came from, as advice names it: "HF_TOKEN",
// "the token file" and its quoted path, or "the prompt".
struct HFToken {
  std::string value;
  std::string source;
};

// Whether a missing setting may be asked for; scripts (TAVIX_FORMAT=json)
// are never asked anything.
enum class Questions { Ask, Never };

// The access token from HF_TOKEN, the token file or a masked prompt (saved
// then, best effort). Never empty: without an answer, or with a token that
// holds a control character, it prints an error and stops with 1; a Ctrl-C at the prompt stops with 130.
// With Questions::Never and no token saved, the token is empty and requests
// go without one.
OrExit<HFToken> ensureHFToken(Prompter& prompter, const Environment& environment, Questions questions = Questions::Ask);

// The merge tool's path from the path file or a prompt (saved then, best
// effort); empty when the user skips the prompt. A saved path that no longer
// names a file is deleted silently. A typed path that names no file prints an
// error and stops with 1; a Ctrl-C at the prompt stops with 130. With
// Questions::Never only the saved path counts: empty when there is none.
OrExit<std::string> ensureLlamaSplitTool(Prompter& prompter, Questions questions = Questions::Ask);

}  // namespace tavix
