#include "cli/run.h"

#include <fmt/format.h>

#include "analysis/classify.h"
#include "analysis/grouping.h"
#include "analysis/table.h"
#include "cli/choices.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/records.h"
#include "common/exit.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/quant_download.h"
#include "finalize/finalize.h"
#include "hub/hub.h"
#include "settings/line_editor.h"
#include "settings/store.h"

namespace tavix {
namespace {

void printLine(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

// After a cancelled download: offer to delete the folder, then end with 130.
[[noreturn]] void cancellationBranch() {
  if (!incompleteDir.empty()) {
    fmt::print("Found incomplete download folder: {}\n", incompleteDir);
    std::string answer = toLower(readLineMode("Would you like to delete it? (y/N): ", false));
    if (answer == "y" || answer == "yes") {
      Status removed = removeAll(incompleteDir);
      if (removed) {
        printLine("Deleted.");
      } else {
        fmt::print("Failed to delete {}: {}\n", incompleteDir, removed.error().message);
      }
    } else {
      printLine("Kept.");
    }
  }
  exitProcess(130);
}

}  // namespace

int runMain(int argc, char** argv) {
  armInterruptHandling();
  Options options = parseArgs(argc, argv);
  fmt::print("{} ({})\n", programName, programVersion);
  std::fflush(stdout);

  hfToken = ensureHFToken();
  llamaSplitPath = ensureLlamaSplitTool();
  if (llamaSplitPath.empty()) {
    printLine("llama-gguf-split not configured: sharded files will be downloaded without merging.");
  }

  std::string repoText = options.repo;
  if (repoText.empty()) {
    repoText = readLineMode("Enter Hugging Face repo ID (e.g. ggml-org/Qwen3.8-27B-GGUF): ", false);
  }
  if (repoText.empty()) {
    printLine("Repo ID is required");
    exitProcess(1);
  }
  const std::string repoID = hub::normalizeRepoID(repoText);
  fmt::print("Fetching file list for {}...\n", repoID);
  std::fflush(stdout);

  auto analysis = analyzeRepo(repoID);
  if (!analysis) {
    fmt::print("Error analyzing repo: {}\n", analysis.error().message);
    exitProcess(1);
  }
  std::vector<Quant>& quants = *analysis;
  if (quants.empty()) {
    printLine("No GGUF or mmproj files found in this repo.");
    exitProcess(0);
  }

  printLine("\nAvailable files:");
  renderTable(quants);
  if (options.dryRun) {
    printLine("\nDry run enabled. Exiting.");
    exitProcess(0);
  }

  std::string choiceText = options.choice;
  if (choiceText.empty()) choiceText = readLineMode("\nEnter comma separated values: ", false);
  auto choices = parseChoices(choiceText, static_cast<int>(quants.size()));
  if (!choices) {
    printLine("Invalid selection: " + choices.error().message);
    exitProcess(1);
  }

  const std::size_t n = choices->size();
  for (std::size_t i = 0; i < n; ++i) {
    Quant& quant = quants[static_cast<std::size_t>((*choices)[i] - 1)];
    const std::string outputName = getOutputFileName(quant);
    std::string stem = outputName;
    if (stem.size() >= 5 && endsWith(stem, ".gguf")) stem.resize(stem.size() - 5);
    if (n > 1) {
      fmt::print("\n[{}/{}] Processing {} ({})...\n", i + 1, n, quant.Name, outputName);
    }

    const std::string folderName = ".incomplete_" + stem;
    const std::string folder =
        options.outputDir.empty() ? folderName : joinPath(options.outputDir, folderName);
    incompleteDir = folder;
    fmt::print("\nDownloading to {}...\n", folder);
    std::fflush(stdout);
    if (Status made = makeDirs(folder); !made) {
      fmt::print("Failed to create {}: {}\n", folder, made.error().message);
      exitProcess(1);
    }

    Status downloaded = download::downloadQuant(quant, repoID, folder);
    if (!downloaded && cancelRequested.load() == 0) {
      fmt::print("Download failed: {}\n", downloaded.error().message);
      exitProcess(1);
    }
    if (cancelRequested.load() != 0) cancellationBranch();

    const std::string outputDir = options.outputDir.empty() ? "." : options.outputDir;
    fmt::print("\nFinalizing {} into {}...\n", outputName, outputDir);
    std::fflush(stdout);
    if (Status finalized = finalize::finalizeModel(quant, folder, outputDir, outputName); !finalized) {
      fmt::print("Finalization failed: {}\n", finalized.error().message);
      exitProcess(1);
    }

    printLine("Cleaning up temporary files...");
    if (Status removed = removeAll(folder); !removed) {
      fmt::print("Warning: failed to remove {}: {}\n", folder, removed.error().message);
    }
    incompleteDir.clear();
  }

  printLine("\nDone!");
  std::fflush(stdout);
  return 0;
}

}  // namespace tavix
