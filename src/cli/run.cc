#include "cli/run.h"

#include <fmt/format.h>

#include "cli/records.h"

namespace tavix {

int runMain(int, char**) {
  fmt::print("{} ({})\n", programName, programVersion);
  return 0;
}

}  // namespace tavix
