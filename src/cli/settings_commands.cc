/*
 * Carries out the commands that save or delete the token file and the merge-tool path file. The
 * set commands get a value from the prompt or the argument, check it and pass it to saveSetting;
 * the reset commands go straight to resetSetting. Both helpers print the outcome themselves and
 * return the exit status, so a command passes their result on unchanged.
 */
#include "cli/settings_commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/prompts.h"
#include "common/text.h"
#include "settings/store.h"

namespace tavix {

namespace {

// Deletes a settings file. A file that is not there is already reset; one
// that stays behind is reported, so the user does not believe a secret gone
// that is still on disk.
int resetSetting(const std::string& path, std::string_view confirmation) {
  // ENOENT counts as success, which makes a second reset print the same confirmation as the first.
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fmt::print("Error: failed to remove {}: {}\n", quote(path), std::strerror(errno));
    return 1;
  }
  fmt::print("{}\n", confirmation);
  return 0;
}

// Writes a settings file and confirms only a write that succeeded.
int saveSetting(const std::string& path, std::string_view value, mode_t mode, std::string_view confirmation) {
  // An empty path stands for an unknown home directory, so it is caught here with a message that
  // names the cause.
  if (path.empty()) {
    fmt::print("Error: cannot save the setting: the home directory is unknown (HOME is not set).\n");
    return 1;
  }
  if (Status written = writeSetting(path, value, mode); !written) {
    fmt::print("Error: failed to save {}: {}\n", quote(path), written.error().message);
    return 1;
  }
  fmt::print("{}\n", confirmation);
  return 0;
}

}  // namespace

int resetHFTokenCommand() { return resetSetting(getHFTokenPath(), "Hugging Face token has been reset."); }

int refuseHFTokenArgument() {
  fmt::print(
      "Error: --set-hf-token=<TOKEN> is disabled; the token would be visible in the process "
      "list and shell history.\n"
      "Use the HF_TOKEN environment variable, or run --set-hf-token alone for a masked "
      "prompt.\n");
  return 1;
}

int setHFTokenCommand(Prompter& prompter) {
  std::optional<std::string> token = prompter.readLineMode("Enter Hugging Face Access Token (HF_TOKEN): ", true);
  // No answer means Ctrl-C; 130 is the shell's convention for it, 128 plus signal number 2.
  if (!token) return 130;
  if (token->empty()) {
    fmt::print("Error: Token cannot be empty.\n");
    return 1;
  }
  // The message is given only the place the token came from, so the rejected token is not echoed.
  if (hasControlCharacter(*token)) {
    fmt::print("{}\n", controlTokenMessage("the prompt"));
    return 1;
  }
  return saveSetting(getHFTokenPath(), *token, tokenFileMode, "Hugging Face token saved.");
}

int resetLlamaPathCommand() { return resetSetting(getLlamaSplitPath(), "llama-gguf-split path has been reset."); }

int setLlamaPathCommand(Prompter& prompter, std::optional<std::string_view> given) {
  std::string candidate;
  if (given) {
    candidate = trimSpace(*given);
  } else {
    auto answer = prompter.readLineMode(fmt::format("Enter the absolute path to '{}': ", mergeToolName), false);
    if (!answer) return 130;
    candidate = *answer;
  }
  // A typed answer has not passed through a shell, so the home directory is expanded here. It
  // happens before the check, so the path that is tested is also the one saved.
  candidate = expandHome(candidate);
  if (!isUsableFile(candidate)) {
    fmt::print("Error: '{}' is not a valid file.\n", candidate);
    return 1;
  }
  return saveSetting(getLlamaSplitPath(), candidate, pathFileMode, "llama-gguf-split path saved.");
}

}  // namespace tavix
