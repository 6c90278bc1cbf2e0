// The command line: the values handed to the run sequence, or an immediate
// command (help, version, a settings command) for it to run instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavix {

// A command that is run as soon as it is met on the command line; the run
// ends with its status and nothing after it is read.
enum class Command {
  None,
  Help,
  Version,
  ResetHFToken,
  RefuseHFTokenArgument,  // "--set-hf-token=..."
  SetHFToken,
  ResetLlamaPath,
  SetLlamaPath,  // with llamaPath, or asking for it when none is given
};

// What a run was asked to do. Empty texts mean "not given"; all are kept
// exactly as typed.
struct Options {
  std::string repo{};
  std::string choice{};
  std::string outputDir{};
  bool dryRun = false;
  bool debugMode = false;
  Command command = Command::None;
  std::optional<std::string> llamaPath{};  // for Command::SetLlamaPath
};

// Reads the arguments after the program path from left to right. The first
// immediate command stops the reading. Unknown arguments are ignored; there
// is no error.
Options parseArgs(int argc, char** argv);
Options parseArgs(const std::vector<std::string>& args);

// Prints the usage text.
void printHelp();

}  // namespace tavix
