// How a run ends. Only the run sequence returns a status to main; the process
// is ended anywhere else only by the interrupt watcher.
#pragma once

#include "common/result.h"

namespace tavix {

// The status a run ends with, carried back to main as an error value by the
// steps that stop the run (after printing why).
struct ExitStatus {
  int code = 1;
};

template <typename T>
using OrExit = Result<T, ExitStatus>;

// Flushes standard output and ends the process at once with the status,
// without running static destructors (other threads may still be running).
[[noreturn]] void exitProcess(int status);

}  // namespace tavix
