// Running an outside program (the merge tool) as a child process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavix::finalize {

// The file runCommandInherit would start for program: the program itself
// when it holds a "/", else its match along searchPath (PATH's value as the
// run found it; relative entries refused as below); nothing when that is not
// an executable file or there is no search path.
std::optional<std::string> resolveCommand(const std::string& program, const std::optional<std::string>& searchPath);

// Runs program with arguments, without a shell, and waits for it. A program
// without "/" is looked up along searchPath; a match through a relative PATH entry
// is refused so that a tool planted in the working directory never runs. The
// child inherits the environment, the working directory, standard output and
// standard error; its standard input is /dev/null. Returns the exit code (0 to
// 255), -1 when a signal ended the child, and 1 when it could not be started
// or waited for (the reason is not reported).
int runCommandInherit(const std::string& program, const std::vector<std::string>& arguments,
                      const std::optional<std::string>& searchPath = std::nullopt);

}  // namespace tavix::finalize
