#include "cli/run.h"

#include <fmt/format.h>

#include "analysis/classify.h"
#include "analysis/grouping.h"
#include "cli/choices.h"
#include "cli/exit.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/prompts.h"
#include "cli/settings_commands.h"
#include "common/cancel.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/version.h"
#include "console/line_editor.h"
#include "console/table.h"
#include "download/free_space.h"
#include "download/quant_download.h"
#include "download/quant_lock.h"
#include "download/segmented.h"
#include "finalize/finalize.h"
#include "hub/hub.h"

namespace tavix {
namespace {

void printLine(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

// Runs a command met on the command line and returns its status.
int runCommand(const Options& options, Prompter& prompter) {
  switch (options.command) {
    case Command::Help:
      printHelp();
      return 0;
    case Command::Version:
      fmt::print("{} ({})\n", programName, programVersion);
      return 0;
    case Command::ResetHFToken:
      return resetHFTokenCommand();
    case Command::RefuseHFTokenArgument:
      return refuseHFTokenArgument();
    case Command::SetHFToken:
      return setHFTokenCommand(prompter);
    case Command::ResetLlamaPath:
      return resetLlamaPathCommand();
    case Command::SetLlamaPath:
      return setLlamaPathCommand(prompter, options.llamaPath);
    case Command::None:
      break;
  }
  return 0;
}

// After a cancelled download: offer to delete the folder; the run then ends
// with 130.
int cancellationBranch(Prompter& prompter, const std::string& incompleteDir) {
  fmt::print("Found incomplete download folder: {}\n", incompleteDir);
  auto answer = prompter.readLineMode("Would you like to delete it? (y/N): ", false);
  if (!answer) return 130;
  const std::string choice = toLower(*answer);
  if (choice == "y" || choice == "yes") {
    Status removed = removeAll(incompleteDir);
    if (removed) {
      printLine("Deleted.");
    } else {
      fmt::print("Failed to delete {}: {}\n", incompleteDir, removed.error().message);
    }
  } else {
    printLine("Kept.");
  }
  return 130;
}

// The whole run: settings, listing, table, selection, then each chosen quant
// downloaded, finalized and cleaned up. Returns the run's status.
int runSequence(const Options& options, Prompter& prompter, Cancellation& cancel) {
  fmt::print("{} ({})\n", programName, programVersion);
  std::fflush(stdout);

  auto hfToken = ensureHFToken(prompter);
  if (!hfToken) return hfToken.error().code;
  auto llamaSplitPath = ensureLlamaSplitTool(prompter);
  if (!llamaSplitPath) return llamaSplitPath.error().code;
  if (llamaSplitPath->empty()) {
    printLine("llama-gguf-split not configured: sharded files will be downloaded without merging.");
  }

  const hub::Hub hub(hub::endpointFromEnvironment(), *hfToken);
  std::string repoText = options.repo;
  if (repoText.empty()) {
    auto answer = prompter.readLineMode("Enter Hugging Face repo ID (e.g. ggml-org/Qwen3.8-27B-GGUF): ", false);
    if (!answer) return 130;
    repoText = *answer;
  }
  if (repoText.empty()) {
    printLine("Repo ID is required");
    return 1;
  }
  const std::string repoID = hub.normalizeRepoID(repoText);
  fmt::print("Fetching file list for {}...\n", repoID);
  std::fflush(stdout);

  const std::unique_ptr<hub::HttpClient> apiClient = hub::makeClient(hub::apiLimits());
  auto analysis = analyzeRepo(*apiClient, hub, repoID);
  if (!analysis) {
    fmt::print("Error analyzing repo: {}\n", analysis.error().message);
    return 1;
  }
  std::vector<Quant>& quants = analysis->quants;
  if (quants.empty()) {
    printLine("No GGUF or mmproj files found in this repo.");
    return 0;
  }

  printLine("\nAvailable files:");
  renderTable(quants);
  if (options.dryRun) {
    printLine("\nDry run enabled. Exiting.");
    return 0;
  }

  std::string choiceText = options.choice;
  if (choiceText.empty()) {
    auto answer = prompter.readLineMode("\nEnter comma separated values: ", false);
    if (!answer) return 130;
    choiceText = *answer;
  }
  auto choices = parseChoices(choiceText, static_cast<int>(quants.size()));
  if (!choices) {
    printLine("Invalid selection: " + choices.error().message);
    return 1;
  }

  auto connections = download::connectionsFromEnvironment();
  if (!connections) {
    printLine(connections.error().message);
    return 1;
  }
  const std::unique_ptr<hub::HttpClient> downloadClient = hub::makeClient(hub::downloadLimits());
  const download::DownloadContext context{.api = *apiClient,
                                          .transfers = *downloadClient,
                                          .hub = hub,
                                          .cancel = cancel,
                                          .debugMode = options.debugMode,
                                          .connections = *connections};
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
    const std::string incompleteDir =
        options.outputDir.empty() ? folderName : joinPath(options.outputDir, folderName);
    fmt::print("\nDownloading to {}...\n", incompleteDir);
    std::fflush(stdout);
    if (Status made = makeDirs(incompleteDir); !made) {
      fmt::print("Failed to create {}: {}\n", incompleteDir, made.error().message);
      return 1;
    }
    // Held until the quant is finalized; a second run for it stops here.
    auto folderLock = download::lockQuantFolder(incompleteDir);
    if (!folderLock) {
      printLine(folderLock.error().message);
      return 1;
    }

    const bool mergeFollows = quant.Files.size() > 1 && !llamaSplitPath->empty();
    if (Status fits = download::checkFreeSpace(quant, incompleteDir, mergeFollows); !fits) {
      printLine(fits.error().message);
      return 1;
    }

    Status downloaded = download::downloadQuant(context, quant, repoID, incompleteDir, analysis->fileHashes);
    if (cancel.requested()) return cancellationBranch(prompter, incompleteDir);
    if (!downloaded) {
      fmt::print("Download failed: {}\n", downloaded.error().message);
      return 1;
    }

    const std::string outputDir = options.outputDir.empty() ? "." : options.outputDir;
    fmt::print("\nFinalizing {} into {}...\n", outputName, outputDir);
    std::fflush(stdout);
    if (Status finalized = finalize::finalizeModel(quant, incompleteDir, outputDir, outputName, *llamaSplitPath);
        !finalized) {
      fmt::print("Finalization failed: {}\n", finalized.error().message);
      return 1;
    }

    printLine("Cleaning up temporary files...");
    if (Status removed = removeAll(incompleteDir); !removed) {
      fmt::print("Warning: failed to remove {}: {}\n", incompleteDir, removed.error().message);
    }
  }

  printLine("\nDone!");
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  Cancellation cancel;
  Prompter prompter;
  InterruptWatcher watcher(cancel, prompter);
  const Options options = parseArgs(argc, argv);
  if (options.command != Command::None) return runCommand(options, prompter);
  return runSequence(options, prompter, cancel);
}

}  // namespace tavix
