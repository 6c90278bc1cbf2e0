#include "cli/run.h"

#include <fmt/format.h>

#include "cli/options.h"
#include "cli/records.h"

namespace tavix {

int runMain(int argc, char** argv) {
  Options options = parseArgs(argc, argv);
  (void)options;
  fmt::print("{} ({})\n", programName, programVersion);
  return 0;
}

}  // namespace tavix
