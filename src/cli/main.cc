#include <cstdio>
#include <new>

#include "cli/run.h"

int main(int argc, char** argv) {
  try {
    return tavix::runMain(argc, argv);
  } catch (const std::bad_alloc&) {
    // Short of memory where nothing below could go on without it: a clean
    // failure, never an abort.
    std::fputs("\nError: out of memory\n", stdout);
    return 1;
  }
}
