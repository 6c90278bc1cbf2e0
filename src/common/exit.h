// Ending the process from any thread.
#pragma once

namespace tavix {

// Flushes standard output and ends the process at once with the status,
// without running static destructors (other threads may still be running).
[[noreturn]] void exitProcess(int status);

}  // namespace tavix
