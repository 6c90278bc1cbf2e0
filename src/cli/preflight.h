// Checks on the chosen quants that can be made before any byte is
// downloaded, so a run does not fail only after hours of transfer.
#pragma once

#include <string>
#include <vector>

#include "cli/exit.h"
#include "common/records.h"

namespace tavix {

// The download folder of a quant with this output file name:
// ".incomplete_" and the name without ".gguf", inside outputDir (the working
// directory when outputDir is empty).
std::string incompleteDirFor(const std::string& outputDir, const std::string& outputName);

// Refuses, printing why and stopping with 1, a choice whose output name an
// earlier quant of the table already has (the two would share a download
// folder and a final file; the first keeps the name), and a sharded choice
// whose merge cannot run: the tool is not an executable file, or a path it
// would be given reads as an option.
OrExit<void> checkBeforeDownload(const std::vector<Quant>& quants, const std::vector<int>& choices,
                                 const std::string& llamaSplitPath, const std::string& outputDir);

}  // namespace tavix
