// The command line: immediate commands (help, version, settings) that end the
// process, and the values handed back to the run sequence.
#pragma once

#include <string>
#include <vector>

namespace tavix {

// What a run was asked to do. Empty texts mean "not given"; all are kept
// exactly as typed.
struct Options {
  std::string repo;
  std::string choice;
  std::string outputDir;
  bool dryRun = false;
};

// Reads the arguments after the program path from left to right; sets
// `debugMode` for "--debug". Help, version and the settings commands run when
// they are met and end the process. Unknown arguments are ignored; there is
// no error.
Options parseArgs(int argc, char** argv);
Options parseArgs(const std::vector<std::string>& args);

// Prints the usage text.
void printHelp();

}  // namespace tavix
