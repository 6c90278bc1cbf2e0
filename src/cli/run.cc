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
#include "cli/script_output.h"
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
#include "gguf/reader.h"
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

// What a script learns at the end of a run (TAVIX_FORMAT=json): the
// repository and commit, then the quants of a dry run or what was saved, or
// why the run failed.
struct RunReport {
  bool dryRun = false;
  std::string repo;
  std::string revision;
  JsonDocument quants = JsonDocument::array();
  JsonDocument saved = JsonDocument::array();
  std::string error;  // the last failure's line; empty when the step printed its own

  JsonDocument document(int status) const {
    JsonDocument out;
    out["repo"] = repo.empty() ? JsonDocument() : JsonDocument(repo);
    out["revision"] = revision.empty() ? JsonDocument() : JsonDocument(revision);
    if (status == 0) {
      out[dryRun ? "quants" : "saved"] = dryRun ? quants : saved;
      return out;
    }
    if (!saved.empty()) out["saved"] = saved;
    out["status"] = status;
    out["error"] = !error.empty() ? error : status == 130 ? "interrupted" : "failed: see standard error";
    return out;
  }
};

// Prints a failure's line, keeps it for the report and returns the status.
int fail(RunReport& report, int status, std::string line) {
  printLine(line);
  report.error = std::move(line);
  return status;
}

// After a cancelled download: offer to delete the folder; the run then ends
// with 130. A script is not asked: the folder stays for a later run.
int cancellationBranch(Prompter& prompter, const std::string& incompleteDir, Questions questions, RunReport& report) {
  report.error = "download cancelled";
  fmt::print("Found incomplete download folder: {}\n", incompleteDir);
  if (questions == Questions::Never) {
    printLine("Kept (no question is asked with TAVIX_FORMAT=json; a later run reuses it).");
    return 130;
  }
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

// The final files of a quant once finalized: the model under its output
// name, or each shard under its own name when they were kept unmerged.
std::vector<std::string> finalPaths(const Quant& quant, const std::string& outputDir, const std::string& outputName,
                                    bool merging) {
  if (quant.Files.size() < 2 || merging) return {joinPath(outputDir, outputName)};
  std::vector<std::string> out;
  for (const std::string& file : quant.Files) out.push_back(joinPath(outputDir, baseName(file)));
  return out;
}

// What the model's header says, for scripts: the version, architecture,
// tensors, parameters and context length of the file, or of the shards kept
// together (the first one's version, architecture and context). Nothing when
// a file does not read as GGUF.
std::optional<JsonDocument> ggufDocument(const std::vector<std::string>& paths) {
  std::optional<gguf::Facts> first;
  std::uint64_t tensors = 0, parameters = 0;
  for (const std::string& path : paths) {
    if (!gguf::hasMagicFile(path)) return std::nullopt;
    auto facts = gguf::readModelFile(path);
    if (!facts) return std::nullopt;
    tensors += facts->tensors.size();
    parameters += facts->parameters;
    if (!first) first = std::move(*facts);
  }
  if (!first) return std::nullopt;
  JsonDocument out = {{"version", first->version}};
  if (first->architecture) out["architecture"] = *first->architecture;
  out["tensors"] = tensors;
  out["parameters"] = parameters;
  if (first->contextLength) out["context_length"] = *first->contextLength;
  return out;
}

// A saved quant for the report: its name, label, final paths and their size
// on disk together, and what its GGUF header says when the document is
// written (only a script reads it, so a person's run reads no header again).
JsonDocument savedDocument(const Quant& quant, std::vector<std::string> paths, const ScriptOutput& output) {
  std::int64_t size = 0;
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) size += st.st_size;
  }
  std::optional<JsonDocument> facts = output.json() ? ggufDocument(paths) : std::nullopt;
  JsonDocument out = {{"quant", quant.QuantType.empty() ? "-" : quant.QuantType},
                      {"name", quant.Name},
                      {"paths", std::move(paths)},
                      {"size", size}};
  if (facts) out["gguf"] = std::move(*facts);
  return out;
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
// downloaded, finalized and cleaned up. Returns the run's status; the report
// gathers what a script is told.
int runSteps(const Options& options, const Environment& environment, Prompter& prompter, Cancellation& cancel,
             ScriptOutput& output, RunReport& report) {
  const Questions questions = output.json() ? Questions::Never : Questions::Ask;
  report.dryRun = options.dryRun;
  // What a script learns should an interrupt end the run from here on.
  auto keepForInterrupt = [&] { output.keepForInterrupt(report.document(130)); };
  // A refusal at start still names the repository the command line gave.
  if (!options.repo.empty()) {
    const hub::Hub named(hub::endpointFrom(environment), "");
    if (auto id = named.normalizeRepoID(splitTag(options.repo).reference)) report.repo = *id;
  }
  keepForInterrupt();
  if (Status network = hub::checkNetworkVariables(environment); !network) {
    return fail(report, 1, "Error: " + network.error().message);
  }
  // A setting that cannot work is refused before any question or request.
  auto connections = download::connectionSetting(environment.get("TAVIX_CONNECTIONS"));
  if (!connections) return fail(report, 1, "Error: " + connections.error().message);
  auto progressStyle = progressStyleSetting(environment.get("TAVIX_PROGRESS"));
  if (!progressStyle) return fail(report, 1, "Error: " + progressStyle.error().message);
  auto patience = download::patienceSetting(environment.get("TAVIX_PATIENCE"));
  if (!patience) return fail(report, 1, "Error: " + patience.error().message);
  // Empty: files are never taken from the hub's shared cache.
  auto hubCache = hubCacheFromEnvironment(environment);
  if (!hubCache) return fail(report, 1, "Error: " + hubCache.error().message);

  auto hfToken = ensureHFToken(prompter, environment, questions);
  if (!hfToken) return hfToken.error().code;
  auto llamaSplitPath = ensureLlamaSplitTool(prompter, questions);
  if (!llamaSplitPath) return llamaSplitPath.error().code;
  if (llamaSplitPath->empty()) {
    printLine("llama-gguf-split not configured: sharded files will be downloaded without merging.");
  } else if (auto found = finalize::resolveCommand(*llamaSplitPath, environment.get("PATH"))) {
    *llamaSplitPath = *found;
  }

  const HubSetup setup = readHubSetup(environment, *hfToken);
  std::string repoText = options.repo;
  if (repoText.empty() && questions == Questions::Ask) {
    auto answer = prompter.readLineMode("Enter Hugging Face repo ID (e.g. ggml-org/Qwen3.8-27B-GGUF): ", false);
    if (!answer) return 130;
    repoText = *answer;
  }
  if (repoText.empty()) return fail(report, 1, "Repo ID is required");
  // "owner/name:Q4_K_M" picks the quant the tag names; no request carries it.
  const TaggedReference tagged = splitTag(repoText);
  auto normalized = setup.hub.normalizeRepoID(tagged.reference);
  if (!normalized) return fail(report, 1, "Error: " + normalized.error().message);
  const std::string repoID = *normalized;
  report.repo = repoID;
  keepForInterrupt();
  // The reference is the user's text, but it may have been pasted from anywhere.
  fmt::print("Fetching file list for {}...\n", escapeControls(repoID));
  std::fflush(stdout);

  const std::unique_ptr<hub::HttpClient> apiClient = hub::makeClient(hub::apiLimits(), setup.network);
  auto analysis = analyzeRepo(*apiClient, setup.hub, repoID);
  if (!analysis) {
    // The message may quote the server's own bytes (a reason phrase, a JSON parse error);
    // a line of advice at its end keeps its line break.
    return fail(report, 1, "Error analyzing repo: " + hub::escapeKeepingAdvice(analysis.error().message));
  }
  report.revision = analysis->revision;
  keepForInterrupt();
  // Every later file request asks for the commit the listing described, so a
  // push during a long download cannot mix two versions of one model.
  const hub::Hub hub = setup.hub.atRevision(analysis->revision);
  std::vector<Quant>& quants = analysis->quants;
  if (quants.empty()) {
    printLine("No GGUF or mmproj files found in this repo.");
    return 0;
  }

  printLine("\nAvailable files:");
  renderTable(quants);
  if (options.dryRun) {
    for (std::size_t i = 0; i < quants.size(); ++i)
      report.quants.push_back(
          quantDocument(static_cast<int>(i + 1), quants[i], analysis->fileHashes, analysis->fileSizes));
    printLine("\nDry run enabled. Exiting.");
    return 0;
  }

  // An explicit choice wins over a tag; a tag stands for its quant's number.
  std::string choiceText = options.choice;
  if (choiceText.empty() && !tagged.tag.empty()) {
    auto picked = quantForTag(tagged.tag, quants);
    if (!picked) return fail(report, 1, "Invalid selection: " + picked.error().message);
    choiceText = std::to_string(*picked);
  }
  if (choiceText.empty() && questions == Questions::Ask) {
    auto answer = prompter.readLineMode("\nEnter comma separated values: ", false);
    if (!answer) return 130;
    choiceText = *answer;
  }
  auto choices = parseChoices(choiceText, quants);
  if (!choices) return fail(report, 1, "Invalid selection: " + choices.error().message);

  if (auto checked = checkBeforeDownload(quants, *choices, *llamaSplitPath, options.outputDir); !checked) {
    return checked.error().code;
  }

  const std::unique_ptr<hub::HttpClient> downloadClient = hub::makeClient(hub::downloadLimits(), setup.network);
  // A message after a progress line starts on a row of its own at a terminal.
  OpenRow openRow(::isatty(STDOUT_FILENO) == 1);
  // A script's lines go to standard error: redrawn in place only when that
  // is a terminal, and otherwise (a log) a line now and then, as
  // TAVIX_PROGRESS=lines asks in text mode.
  const bool logLines = *progressStyle == ProgressStyle::Lines || (output.json() && ::isatty(STDERR_FILENO) != 1);
  const download::DownloadContext context{.api = *apiClient,
                                          .transfers = *downloadClient,
                                          .hub = hub,
                                          .cancel = cancel,
                                          .debugMode = options.debugMode,
                                          .progressLines = !logLines,
                                          .progressLog = logLines,
                                          .connections = *connections,
                                          .patience = *patience,
                                          // The listing came from the hub: it answered in this run.
                                          .hubAnswered = true,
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
    const bool merging = !llamaSplitPath->empty() && inPlace.shards.empty();
    if (inPlace.whole) {
      // A run killed between the final rename and the clean-up left the folder.
      download::removeUnusedQuantFolder(incompleteDir);
      report.saved.push_back(savedDocument(quant, finalPaths(quant, outputDir, outputName, merging), output));
      continue;
    }
    Quant toFetch = withoutShards(quant, inPlace);

    fmt::print("\nDownloading to {}...\n", incompleteDir);
    std::fflush(stdout);
    // The folder is tavix's own: a link in its place (or anywhere in it) could
    // lead the download, and later the final rename, into a folder of the user.
    if (Status made = makeOwnDir(incompleteDir); !made) {
      return fail(report, 1, fmt::format("Failed to create {}: {}", incompleteDir, made.error().message));
    }
    // Held until the quant is finalized; a second run for it stops here.
    auto folderLock = download::lockQuantFolder(incompleteDir);
    if (!folderLock) return fail(report, 1, folderLock.error().message);
    // A link where a file goes fails as its download would, early.
    if (auto link = linkAtAFilesPlace(toFetch, incompleteDir)) {
      return fail(report, 1,
                  "Download failed: download failed after 3 retries: refusing to write through symlink: " +
                      escapeControls(*link));
    }
    if (Status own = refuseLinksBelow(incompleteDir); !own) return fail(report, 1, own.error().message);

    const bool mergeFollows = quant.Files.size() > 1 && !llamaSplitPath->empty();
    const std::int64_t reflinked = download::reflinkableBytes(*hubCache, toFetch, repoID, analysis->fileHashes,
                                                              analysis->listedSizes, incompleteDir);
    if (Status fits = download::checkFreeSpace(toFetch, incompleteDir, mergeFollows, reflinked); !fits) {
      download::removeUnusedQuantFolder(incompleteDir, std::move(*folderLock));
      return fail(report, 1, fits.error().message);
    }

    Status downloaded = download::downloadQuant(context, toFetch, repoID, incompleteDir, analysis->fileHashes,
                                                analysis->listedSizes, *hubCache);
    if (cancel.requested()) {
      cancel.awaitAnnouncement();  // the question comes after "Cancellation requested."
      return cancellationBranch(prompter, incompleteDir, questions, report);
    }
    if (!downloaded) {
      fmt::print("{}", openRow.beforeMessage());
      return fail(report, 1, "Download failed: " + hub::escapeKeepingAdvice(downloaded.error().message));
    }

    fmt::print("\nFinalizing {} into {}...\n", outputName, outputDir);
    std::fflush(stdout);
    // Checked again: finalizing renames files out of the folder.
    if (Status own = refuseLinksBelow(incompleteDir); !own) {
      return fail(report, 1, "Finalization failed: " + own.error().message);
    }
    // Every file with a digest has been verified against it by now.
    bool mergeFailed = false;
    Status finalized = inPlace.shards.empty()
                           ? finalize::finalizeModel(toFetch, incompleteDir, outputDir, outputName, *llamaSplitPath,
                                                     analysis->fileHashes, &mergeFailed)
                           : finalize::keepSplitFiles(toFetch, incompleteDir, outputDir, analysis->fileHashes);
    if (!finalized) {
      const int status = fail(report, 1, "Finalization failed: " + finalized.error().message);
      // The shards stay where they are; the next run needs only the merge.
      // A set that is not one model would be refused again: no advice.
      if (mergeFailed) printLine(hub::keptShardsHint(incompleteDir));
      return status;
    }
    report.saved.push_back(savedDocument(quant, finalPaths(quant, outputDir, outputName, merging), output));
    keepForInterrupt();

    printLine("Cleaning up temporary files...");
    if (Status removed = removeAll(incompleteDir); !removed) {
      fmt::print("Warning: failed to remove {}: {}\n", incompleteDir, removed.error().message);
    }
  }

  printLine("\nDone!");
  return 0;
}

// The run with its output set up as TAVIX_FORMAT asks; in JSON mode the one
// document is written last, whatever the status.
int runSequence(const Options& options, const Environment& environment, Prompter& prompter, Cancellation& cancel,
                InterruptWatcher& watcher) {
  auto format = outputFormatSetting(environment.get("TAVIX_FORMAT"));
  ScriptOutput output(format ? *format : OutputFormat::Text);
  // An interrupt that ends the run at once still leaves a script its document.
  const LastWords lastWords(watcher, [&output] { output.emitInterrupted(); });
  fmt::print("{} ({})\n", programName, programVersion);
  std::fflush(stdout);
  if (!format) {
    printLine("Error: " + format.error().message);
    return 1;
  }
  RunReport report;
  const int status = runSteps(options, environment, prompter, cancel, output, report);
  output.emit(report.document(status));
  return status;
}

}  // namespace

int runMain(int argc, char** argv) {
  raiseOpenFileLimit();
  Cancellation cancel;
  Prompter prompter;
  InterruptWatcher watcher(cancel, prompter);
  const Options options = parseArgs(argc, argv);
  if (options.command != Command::None) return runCommand(options, prompter);
  return runSequence(options, captureEnvironment(), prompter, cancel, watcher);
}

}  // namespace tavix
