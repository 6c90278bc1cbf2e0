// The run sequence: one whole run from the first prompt to "Done!".
#pragma once

namespace tavix {

// Drives one run; returns the exit status (or ends the process itself).
int runMain(int argc, char** argv);

}  // namespace tavix
