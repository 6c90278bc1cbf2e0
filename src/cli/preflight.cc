/*
 * Names a quant's download folder and goes through the chosen quants twice before the transfer:
 * first for clashing output names, then for merges that could not run. The first problem found is
 * printed and ends the check.
 */
#include "cli/preflight.h"

#include <fmt/format.h>

#include "analysis/classify.h"
#include "common/paths.h"
#include "common/text.h"
#include "finalize/finalize.h"

namespace tavix {

std::string incompleteDirFor(const std::string& outputDir, const std::string& outputName) {
  std::string stem = outputName;
  if (stem.size() >= 5 && endsWith(stem, ".gguf")) stem.resize(stem.size() - 5);
  const std::string folderName = std::string(incompleteFolderPrefix) + stem;
  return outputDir.empty() ? folderName : joinPath(outputDir, folderName);
}

OrExit<void> checkBeforeDownload(const std::vector<Quant>& quants, const std::vector<int>& choices,
                                 const std::string& llamaSplitPath, const std::string& outputDir) {
  // Choices count from 1 and must already lie within quants: the index is not checked here.
  auto quantAt = [&](int number) -> const Quant& { return quants[static_cast<std::size_t>(number - 1)]; };
  for (int choice : choices) {
    const std::string name = getOutputFileName(quantAt(choice));
    // Compares with the earlier rows whether chosen or not: if rows 1 and 3 share a name, choosing
    // 3 alone is refused, while choosing 1 passes.
    for (int earlier = 1; earlier < choice; ++earlier) {
      if (getOutputFileName(quantAt(earlier)) != name) continue;
      fmt::print("Invalid selection: {} would be saved as {}, the name of {}; only {} can be downloaded\n", choice,
                 name, earlier, earlier);
      return ExitStatus{1};
    }
  }
  if (llamaSplitPath.empty()) return {};
  for (int choice : choices) {
    const Quant& quant = quantAt(choice);
    // A single file needs no merge, so it does not depend on the tool.
    if (quant.Files.size() < 2) continue;
    const std::string outputName = getOutputFileName(quant);
    if (Status ready = finalize::checkMergeTool(llamaSplitPath, incompleteDirFor(outputDir, outputName),
                                                outputDir.empty() ? "." : outputDir, outputName);
        !ready) {
      fmt::print("Error: {}\n", ready.error().message);
      return ExitStatus{1};
    }
  }
  return {};
}

}  // namespace tavix
