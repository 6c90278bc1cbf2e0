// The run sequence: one whole run from the first prompt to "Done!".
#pragma once

namespace tavix {

// Drives one run and returns its exit status. Only the interrupt watcher
// ends the process before that, on a signal outside a download or a second one.
int runMain(int argc, char** argv);

}  // namespace tavix
