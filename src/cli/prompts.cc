#include "cli/prompts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "common/text.h"
#include "hub/hints.h"
#include "settings/store.h"

namespace tavix {

std::string controlTokenMessage(std::string_view source) {
  // A line break would end the Authorization header and start another one.
  return fmt::format(
      "Error: the Hugging Face token from {} contains a control character (such as a line break or "
      "tab); refusing to use it.",
      source);
}

namespace {

// Prints the refusal and returns true when the token holds a control character.
bool refuseControlToken(std::string_view token, std::string_view source) {
  if (!hasControlCharacter(token)) return false;
  fmt::print("{}\n", controlTokenMessage(source));
  return true;
}

}  // namespace

OrExit<HFToken> ensureHFToken(Prompter& prompter, const Environment& environment, Questions questions) {
  if (auto env = environment.get("HF_TOKEN")) {
    std::string token = trimSpace(*env);
    if (refuseControlToken(token, "HF_TOKEN")) return ExitStatus{1};
    if (!token.empty()) return HFToken{token, "HF_TOKEN"};
  }
  std::string path = getHFTokenPath();
  if (!path.empty()) {
    if (auto saved = readSetting(path)) {
      if (refuseControlToken(*saved, quote(path))) return ExitStatus{1};
      return HFToken{*saved, "the token file " + quote(path)};
    }
  }
  // Public repositories answer without a token.
  if (questions == Questions::Never) return HFToken{"", ""};
  auto answer = prompter.readLineMode("Enter Hugging Face Access Token (HF_TOKEN): ", true);
  if (!answer) return ExitStatus{130};
  if (answer->empty()) {
    fmt::print("Error: Hugging Face token is required to proceed.\n{}\n", hub::tokenSourceHint());
    return ExitStatus{1};
  }
  if (refuseControlToken(*answer, "the prompt")) return ExitStatus{1};
  // Saving is a convenience for later runs; this run has its token either way.
  if (!path.empty()) (void)writeSetting(path, *answer, tokenFileMode);
  return HFToken{*answer, "the prompt"};
}

OrExit<std::string> ensureLlamaSplitTool(Prompter& prompter, Questions questions) {
  std::string path = getLlamaSplitPath();
  if (!path.empty()) {
    if (auto saved = readSetting(path)) {
      std::string tool = expandHome(*saved);
      if (isUsableFile(tool)) return tool;
      // The tool has moved or gone: forget it and ask again.
      ::unlink(path.c_str());
    }
  }
  if (questions == Questions::Never) return std::string();
  auto answer = prompter.readLineMode(
      fmt::format("Enter the absolute path to '{}' (leave empty to skip split/merge): ", mergeToolName), false);
  if (!answer) return ExitStatus{130};
  if (answer->empty()) return std::string();
  std::string tool = expandHome(*answer);
  if (!isUsableFile(tool)) {
    fmt::print("Error: '{}' is not a valid file.\n", tool);
    return ExitStatus{1};
  }
  if (!path.empty()) (void)writeSetting(path, tool, pathFileMode);
  return tool;
}

}  // namespace tavix
