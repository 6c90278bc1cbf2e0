/*
 * Flushes standard output first, since _exit leaves unwritten stdio buffers behind.
 */
#include "cli/exit.h"

#include <unistd.h>

#include <cstdio>

namespace tavix {

void exitProcess(int status) {
  std::fflush(stdout);
  _exit(status);
}

}  // namespace tavix
