#include "cli/run.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "analysis/classify.h"
#include "analysis/grouping.h"
#include "cli/choices.h"
#include "cli/environment.h"
#include "cli/exit.h"
#include "cli/hub_cache_root.h"
#include "cli/in_place.h"
#include "cli/interrupt.h"
#include "cli/limits.h"
#include "cli/options.h"
#include "cli/preflight.h"
#include "cli/prompts.h"
#include "cli/settings_commands.h"
#include "common/cancel.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/version.h"
#include "console/line_editor.h"
#include "console/progress.h"
#include "console/table.h"
#include "download/context.h"
#include "download/free_space.h"
#include "download/hub_cache.h"
#include "download/quant_download.h"
#include "download/quant_lock.h"
#include "finalize/command.h"
#include "finalize/finalize.h"
#include "hub/hints.h"
#include "hub/hub.h"
#include "hub/url.h"

namespace tavix {
namespace {

void printLine(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

// Runs a command met on the command line and returns its status.
// The first of the quant's files whose place in the folder holds a symbolic
// link, if any.
std::optional<std::string> linkAtAFilesPlace(const Quant& quant, const std::string& incompleteDir) {
  for (const auto& file : quant.Files) {
    const std::string dest = joinPath(incompleteDir, file);
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return dest;
  }
  return std::nullopt;
}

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

// True when standard input is the controlling terminal and another process
// group holds its foreground.
bool inBackgroundOfTerminal() {
  if (!::isatty(STDIN_FILENO)) return false;
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground != -1 && foreground != ::getpgrp();
}

// After a cancelled download: offer to delete the folder; the run then ends
// with 130.
int cancellationBranch(Prompter& prompter, const std::string& incompleteDir) {
  fmt::print("Found incomplete download folder: {}\n", incompleteDir);
  // A read from the terminal by a background process group stops the process
  // (SIGTTIN), and whoever signalled it, such as `timeout`, would wait forever.
  if (inBackgroundOfTerminal()) {
    printLine("Kept (not asking from the background; a later run reuses it).");
    return 130;
  }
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

// The hub's address, the token and the network settings of the environment,
// each read once, with what advice after a failure may name: where the token
// came from, whether HF_ENDPOINT gave the address, and the proxy that
// plain-http requests to the hub go through.
struct HubSetup {
  hub::Hub hub;
  hub::NetworkEnvironment network;
};

HubSetup readHubSetup(const Environment& environment, const HFToken& token) {
  const std::string baseURL = hub::endpointFrom(environment);
  hub::NetworkEnvironment network = hub::networkEnvironment(environment);
  if (!environment.value("HF_ENDPOINT").empty()) network.endpoint = baseURL;
  hub::SettingOrigins origins{.token = token.source, .proxyVariable = {}, .proxy = {}};
  // Over https the proxy answers only the tunnel: a status the hub's requests
  // get is the hub's own.
  if (const auto parsed = hub::parseURL(baseURL); parsed && parsed->scheme == "http") {
    auto [proxy, variable] = hub::proxyFor(network, parsed->scheme, parsed->host);
    origins.proxy = std::move(proxy);
    origins.proxyVariable = std::move(variable);
  }
  return {hub::Hub(baseURL, token.value, std::move(origins)), std::move(network)};
}

// The whole run: settings, listing, table, selection, then each chosen quant
// downloaded, finalized and cleaned up. Returns the run's status.
int runSequence(const Options& options, const Environment& environment, Prompter& prompter, Cancellation& cancel) {
  fmt::print("{} ({})\n", programName, programVersion);
  std::fflush(stdout);
  if (Status network = hub::checkNetworkVariables(environment); !network) {
    printLine("Error: " + network.error().message);
    return 1;
  }
  // A setting that cannot work is refused before any question or request.
  auto connections = download::connectionSetting(environment.get("TAVIX_CONNECTIONS"));
  if (!connections) {
    printLine("Error: " + connections.error().message);
    return 1;
  }
  // Empty: files are never taken from the hub's shared cache.
  auto hubCache = hubCacheFromEnvironment(environment);
  if (!hubCache) {
    printLine("Error: " + hubCache.error().message);
    return 1;
  }

  auto hfToken = ensureHFToken(prompter, environment);
  if (!hfToken) return hfToken.error().code;
  auto llamaSplitPath = ensureLlamaSplitTool(prompter);
  if (!llamaSplitPath) return llamaSplitPath.error().code;
  if (llamaSplitPath->empty()) {
    printLine("llama-gguf-split not configured: sharded files will be downloaded without merging.");
  } else if (auto found = finalize::resolveCommand(*llamaSplitPath, environment.get("PATH"))) {
    *llamaSplitPath = *found;
  }

  const HubSetup setup = readHubSetup(environment, *hfToken);
  const hub::Hub& hub = setup.hub;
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
  auto normalized = hub.normalizeRepoID(repoText);
  if (!normalized) {
    printLine("Error: " + normalized.error().message);
    return 1;
  }
  const std::string repoID = *normalized;
  fmt::print("Fetching file list for {}...\n", repoID);
  std::fflush(stdout);

  const std::unique_ptr<hub::HttpClient> apiClient = hub::makeClient(hub::apiLimits(), setup.network);
  auto analysis = analyzeRepo(*apiClient, hub, repoID);
  if (!analysis) {
    // The message may quote the server's own bytes (a reason phrase, a JSON parse error);
    // a line of advice at its end keeps its line break.
    fmt::print("Error analyzing repo: {}\n", hub::escapeKeepingAdvice(analysis.error().message));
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

  if (auto checked = checkBeforeDownload(quants, *choices, *llamaSplitPath, options.outputDir); !checked) {
    return checked.error().code;
  }

  const std::unique_ptr<hub::HttpClient> downloadClient = hub::makeClient(hub::downloadLimits(), setup.network);
  // A message after a progress line starts on a row of its own at a terminal.
  OpenRow openRow(::isatty(STDOUT_FILENO) == 1);
  const download::DownloadContext context{.api = *apiClient,
                                          .transfers = *downloadClient,
                                          .hub = hub,
                                          .cancel = cancel,
                                          .debugMode = options.debugMode,
                                          .connections = *connections,
                                          .openRow = &openRow};
  const std::size_t n = choices->size();
  for (std::size_t i = 0; i < n; ++i) {
    Quant& quant = quants[static_cast<std::size_t>((*choices)[i] - 1)];
    const std::string outputName = getOutputFileName(quant);
    if (n > 1) {
      fmt::print("\n[{}/{}] Processing {} ({})...\n", i + 1, n, quant.Name, outputName);
    }

    // A model already in place from an earlier run is not fetched again.
    const std::string outputDir = options.outputDir.empty() ? "." : options.outputDir;
    const InPlace inPlace = findInPlace(quant, outputDir, outputName, !llamaSplitPath->empty(), analysis->fileHashes,
                                        analysis->listedSizes, options.debugMode);
    const std::string incompleteDir = incompleteDirFor(options.outputDir, outputName);
    if (inPlace.whole) {
      // A run killed between the final rename and the clean-up left the folder.
      download::removeUnusedQuantFolder(incompleteDir);
      continue;
    }
    Quant toFetch = withoutShards(quant, inPlace);

    fmt::print("\nDownloading to {}...\n", incompleteDir);
    std::fflush(stdout);
    // The folder is tavix's own: a link in its place (or anywhere in it) could
    // lead the download, and later the final rename, into a folder of the user.
    if (Status made = makeOwnDir(incompleteDir); !made) {
      fmt::print("Failed to create {}: {}\n", incompleteDir, made.error().message);
      return 1;
    }
    // Held until the quant is finalized; a second run for it stops here.
    auto folderLock = download::lockQuantFolder(incompleteDir);
    if (!folderLock) {
      printLine(folderLock.error().message);
      return 1;
    }
    // A link where a file goes fails as its download would, early.
    if (auto link = linkAtAFilesPlace(toFetch, incompleteDir)) {
      fmt::print("Download failed: download failed after 3 retries: refusing to write through symlink: {}\n",
                 escapeControls(*link));
      return 1;
    }
    if (Status own = refuseLinksBelow(incompleteDir); !own) {
      printLine(own.error().message);
      return 1;
    }

    const bool mergeFollows = quant.Files.size() > 1 && !llamaSplitPath->empty();
    const std::int64_t reflinked = download::reflinkableBytes(*hubCache, toFetch, repoID, analysis->fileHashes,
                                                              analysis->listedSizes, incompleteDir);
    if (Status fits = download::checkFreeSpace(toFetch, incompleteDir, mergeFollows, reflinked); !fits) {
      printLine(fits.error().message);
      download::removeUnusedQuantFolder(incompleteDir, std::move(*folderLock));
      return 1;
    }

    Status downloaded = download::downloadQuant(context, toFetch, repoID, incompleteDir, analysis->fileHashes,
                                                analysis->listedSizes, *hubCache);
    if (cancel.requested()) {
      cancel.awaitAnnouncement();  // the question comes after "Cancellation requested."
      return cancellationBranch(prompter, incompleteDir);
    }
    if (!downloaded) {
      fmt::print("{}Download failed: {}\n", openRow.beforeMessage(),
                 hub::escapeKeepingAdvice(downloaded.error().message));
      return 1;
    }

    fmt::print("\nFinalizing {} into {}...\n", outputName, outputDir);
    std::fflush(stdout);
    // Checked again: finalizing renames files out of the folder.
    if (Status own = refuseLinksBelow(incompleteDir); !own) {
      fmt::print("Finalization failed: {}\n", own.error().message);
      return 1;
    }
    // Every file with a digest has been verified against it by now.
    Status finalized = inPlace.shards.empty()
                           ? finalize::finalizeModel(toFetch, incompleteDir, outputDir, outputName, *llamaSplitPath,
                                                     analysis->fileHashes)
                           : finalize::keepSplitFiles(toFetch, incompleteDir, outputDir, analysis->fileHashes);
    if (!finalized) {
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
  raiseOpenFileLimit();
  Cancellation cancel;
  Prompter prompter;
  InterruptWatcher watcher(cancel, prompter);
  const Options options = parseArgs(argc, argv);
  if (options.command != Command::None) return runCommand(options, prompter);
  return runSequence(options, captureEnvironment(), prompter, cancel);
}

}  // namespace tavix
