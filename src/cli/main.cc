#include <cstdio>
#include <new>
#include <system_error>

#include "cli/run.h"

int main(int argc, char** argv) {
  try {
    return tavix::runMain(argc, argv);
  } catch (const std::bad_alloc&) {
    // Short of memory where nothing below could go on without it: a clean
    // failure, never an abort.
    std::fputs("\nError: out of memory\n", stdout);
    return 1;
  } catch (const std::system_error& e) {
    // A thread that could not be made, short of memory or of processes:
    // the same clean failure, with the system's reason.
    std::fputs("\nError: ", stdout);
    std::fputs(e.what(), stdout);
    std::fputs("\n", stdout);
    return 1;
  }
}
