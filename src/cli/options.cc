/*
 * Turns the argument list into an Options in one pass and prints the usage text. The argv form of
 * parseArgs copies the arguments and hands them to the vector form, which does the reading. There
 * an argument is tried first as an immediate command, which returns at once with what was gathered
 * so far, then as an option or flag, and last as a positional. Values are not validated here, so
 * the caller has to check them.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "common/text.h"
#include "common/version.h"

namespace tavix {

namespace {

// The value after "=" when the argument starts with one of the prefixes.
std::optional<std::string> prefixedValue(std::string_view arg, std::string_view shortForm, std::string_view longForm) {
  for (std::string_view prefix : {shortForm, longForm}) {
    // An empty value still counts as a match: "--repo=" yields an empty text, while nullopt means
    // that neither prefix fits.
    if (startsWith(arg, prefix)) return std::string(arg.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

void printHelp() {
  fmt::print(
      "{}: Hugging Face GGUF Download Utility ({})\n"
      "\n"
      "Usage:\n"
      "  tavix [options] [REPO_ID] [CHOICE]\n"
      "\n"
      "Options:\n"
      "  -h/--help                Show this help menu\n"
      "  -v/--version             Show version information\n"
      "  -r/--repo=ID             Hugging Face repo ID (same as the positional REPO_ID argument)\n"
      "  -c/--choice=LIST         Specify quant index or comma-separated list (e.g. 1 or 2,8) to "
      "download\n"
      "  -o/--output=PATH         Specify custom output directory for models\n"
      "  -d/--dry-run             Fetch and analyze available quants without starting download\n"
      "  --debug                  Show detailed file-by-file progress and information\n"
      "  --set-hf-token           Set and save Hugging Face access token (masked prompt; prefer "
      "HF_TOKEN env var)\n"
      "  --reset-hf-token         Clear saved Hugging Face access token\n"
      "  --set-llama-path[=PATH]  Set and save absolute path to llama-gguf-split\n"
      "  --reset-llama-path       Clear saved llama-gguf-split path\n"
      "\n"
      "  Leave the llama-gguf-split prompt empty (or reset the saved path) to skip\n"
      "  splitting/merging: sharded files are downloaded and kept as-is.\n",
      programName, programVersion);
}

Options parseArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseArgs(args);
}

Options parseArgs(const std::vector<std::string>& args) {
  Options opts;
  const std::size_t n = args.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& arg = args[i];
    const bool hasNext = i + 1 < n;
    // The order of these tests is what decides between overlapping forms.
    auto immediate = [&opts](Command command, std::optional<std::string> llamaPath = std::nullopt) {
      opts.command = command;
      opts.llamaPath = std::move(llamaPath);
      return opts;
    };
    if (arg == "-h" || arg == "--help") return immediate(Command::Help);
    if (arg == "-v" || arg == "--version") return immediate(Command::Version);
    if (arg == "--reset-hf-token") return immediate(Command::ResetHFToken);
    if (startsWith(arg, "--set-hf-token=")) return immediate(Command::RefuseHFTokenArgument);
    if (arg == "--set-hf-token") return immediate(Command::SetHFToken);
    if (arg == "--reset-llama-path") return immediate(Command::ResetLlamaPath);
    // Cut at the first "=", so a path that holds another one stays whole. With nothing after it
    // llamaPath is set but empty, whereas the bare form can leave it unset.
    if (startsWith(arg, "--set-llama-path=")) return immediate(Command::SetLlamaPath, arg.substr(arg.find('=') + 1));
    if (arg == "--set-llama-path") {
      // The next argument is the path unless it starts with a dash: "--set-llama-path -d" leaves
      // llamaPath unset.
      if (hasNext && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        return immediate(Command::SetLlamaPath, args[i + 1]);
      }
      return immediate(Command::SetLlamaPath);
    }

    if (auto v = prefixedValue(arg, "-r=", "--repo=")) {
      opts.repo = *v;
    } else if ((arg == "-r" || arg == "--repo") && hasNext) {
      // Stepping i past the value keeps it from being read as an argument, whatever it looks like:
      // "-r --help" sets repo to "--help" and shows no help. A final "-r" has no value and passes
      // through the branches without effect.
      opts.repo = args[++i];
    } else if (auto v = prefixedValue(arg, "-c=", "--choice=")) {
      opts.choice = *v;
    } else if ((arg == "-c" || arg == "--choice") && hasNext) {
      opts.choice = args[++i];
    } else if (auto v = prefixedValue(arg, "-o=", "--output=")) {
      opts.outputDir = *v;
    } else if ((arg == "-o" || arg == "--output") && hasNext) {
      opts.outputDir = args[++i];
    } else if (arg == "-d" || arg == "--dry-run") {
      opts.dryRun = true;
    } else if (arg == "--debug") {
      opts.debugMode = true;
    } else if (arg.empty() || arg[0] != '-') {
      // Positionals fill the first slot still empty, repo before choice, so after "-r a/b" a lone
      // "2" becomes the choice. With both filled, further ones are dropped.
      if (opts.repo.empty()) {
        opts.repo = arg;
      } else if (opts.choice.empty()) {
        opts.choice = arg;
      }
    }
  }
  return opts;
}

}  // namespace tavix
