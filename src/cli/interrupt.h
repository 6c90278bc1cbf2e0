// Interrupt handling: SIGINT and SIGTERM during a download cancel it cleanly;
// at any other moment, or the second time, they end the run at once.
#pragma once

namespace tavix {

// Routes SIGINT and SIGTERM to a watcher thread that runs for the rest of the
// process. Call once, first thing, before any other thread exists.
void armInterruptHandling();

}  // namespace tavix
