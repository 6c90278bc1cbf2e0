/*
 * Tests command-line parsing at two levels: tables compare the fields parseArgs returns, and the
 * last test runs the real binary to compare its exact output and exit code. Arguments are read
 * from left to right, and the first immediate command ends the reading. Unknown options are
 * skipped without an error.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include "hub/hints.h"
#include "support/process.h"

namespace tavix {
namespace {

using testing::runProgram;
using testing::tavixBinary;
using testing::TempDir;

struct ParseCase {
  std::vector<std::string> args;
  // Rows fill this by position, and the first three values are all strings, so a swapped pair
  // would still compile.
  Options want;  // repository, choice, output directory, dry run
};

TEST(ParseArgs, CollectsValuesInOrder) {
  // Positional words fill the repository first, then the choice, and a third is dropped. "X -r Y"
  // ends with repository Y because a later option overwrites, while in "-r X Y" the repository is
  // already filled, so Y becomes the choice. An empty value leaves its slot open: after "-r=", X
  // is still the repository. Attached values are split at the first "=" and keep their spaces, so
  // "--repo=a=b" gives "a=b". An option at the end with no value changes nothing.
  const ParseCase cases[] = {
      {{}, {"", "", "", false}},
      {{"owner/name"}, {"owner/name", "", "", false}},
      {{"X", "Y"}, {"X", "Y", "", false}},
      {{"X", "Y", "Z"}, {"X", "Y", "", false}},
      {{"-c", "3", "X"}, {"X", "3", "", false}},
      {{"X", "-r", "Y"}, {"Y", "", "", false}},
      {{"-r", "X", "Y"}, {"X", "Y", "", false}},
      {{"-r", "X", "-r", "Y"}, {"Y", "", "", false}},
      {{"--repo=a=b", "--choice= 1, 2 "}, {"a=b", " 1, 2 ", "", false}},
      {{"--choice=1", "-c", "2"}, {"", "2", "", false}},
      {{"-r=", "X"}, {"X", "", "", false}},
      {{"-r", "-h"}, {"-h", "", "", false}},
      {{"--repo", "--dry-run"}, {"--dry-run", "", "", false}},
      {{"-o", "a", "-o", "b/"}, {"", "", "b/", false}},
      {{"-o", "a", "-o="}, {"", "", "", false}},
      {{"--output", " sp "}, {"", "", " sp ", false}},
      {{"--output=models"}, {"", "", "models", false}},
      {{"-d", "--dry-run", "-d"}, {"", "", "", true}},
      {{"X", "-r"}, {"X", "", "", false}},
      {{"-c"}, {"", "", "", false}},
      {{"-o"}, {"", "", "", false}},
      {{"--verbose", "-x", "-rX", "-h=1", "--version=2", "X"}, {"X", "", "", false}},
      {{"", "X"}, {"X", "", "", false}},
      {{"X", "", "Y"}, {"X", "Y", "", false}},
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments, since the loop gives no other hint.
    std::string label = ::testing::PrintToString(c.args);
    Options got = parseArgs(c.args);
    EXPECT_EQ(got.repo, c.want.repo) << label;
    EXPECT_EQ(got.choice, c.want.choice) << label;
    EXPECT_EQ(got.outputDir, c.want.outputDir) << label;
    EXPECT_EQ(got.dryRun, c.want.dryRun) << label;
  }
}

TEST(ParseArgs, DebugSetsDebugMode) {
  // The flag is given twice so that a parser toggling it would end at false and fail.
  EXPECT_TRUE(parseArgs({"X", "--debug", "-d", "--debug"}).debugMode);
  EXPECT_FALSE(parseArgs({"-r", "--debug"}).debugMode) << "a consumed value is not an option";
}

// The first immediate command wins and nothing after it is read.
TEST(ParseArgs, ImmediateCommands) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    // No value means that no path was given, while an empty string means that an empty one was;
    // the two must stay distinct.
    std::optional<std::string> llamaPath;
  };
  // "--set-llama-path -h" leaves the path unset, unlike "-r --help", where the option takes the
  // next word even though it starts with a dash. A token attached to --set-hf-token yields a
  // command of its own instead of SetHFToken.
  const Case cases[] = {
      {{"X", "Y"}, Command::None, std::nullopt},
      {{"-h", "-v"}, Command::Help, std::nullopt},
      {{"--version", "--help"}, Command::Version, std::nullopt},
      {{"--reset-hf-token", "-h"}, Command::ResetHFToken, std::nullopt},
      {{"--set-hf-token=abc"}, Command::RefuseHFTokenArgument, std::nullopt},
      {{"--set-hf-token", "--reset-hf-token"}, Command::SetHFToken, std::nullopt},
      {{"--reset-llama-path"}, Command::ResetLlamaPath, std::nullopt},
      {{"--set-llama-path= /opt/tool "}, Command::SetLlamaPath, " /opt/tool "},
      {{"--set-llama-path", "/opt/tool"}, Command::SetLlamaPath, "/opt/tool"},
      {{"--set-llama-path", ""}, Command::SetLlamaPath, ""},
      {{"--set-llama-path", "-h"}, Command::SetLlamaPath, std::nullopt},
      {{"--set-llama-path"}, Command::SetLlamaPath, std::nullopt},
      {{"-r", "--help"}, Command::None, std::nullopt},
  };
  for (const auto& c : cases) {
    Options got = parseArgs(c.args);
    EXPECT_EQ(got.command, c.command) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.llamaPath, c.llamaPath) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseArgs, ArgcArgvSkipsProgramPath) {
  // The count of 4 includes the program name but not the closing null. If argv[0] were parsed too,
  // "tavix" would take the repository slot and "repo" would not land there.
  char prog[] = "tavix", a[] = "-c", b[] = "2", c[] = "repo";
  char* argv[] = {prog, a, b, c, nullptr};
  Options got = parseArgs(4, argv);
  EXPECT_EQ(got.repo, "repo");
  EXPECT_EQ(got.choice, "2");
}

// Compared in full with the binary's output, so a change to the help text or the version must be
// made here as well.
const char* const helpText =
    "tavix: Hugging Face GGUF Download Utility (v2.3)\n"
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
    "  splitting/merging: sharded files are downloaded and kept as-is.\n";

struct BinaryCase {
  std::vector<std::string> args;
  std::string out;
  // Rows that expect success leave this out.
  int exitCode = 0;
};

TEST(Options, ImmediateCommandsThroughTheBinary) {
  // All rows share this fresh HOME, which holds no saved token, so a run that gets past parsing
  // stops at the token prompt.
  TempDir home;
  const std::string banner = "tavix (v2.3)\n";
  // The error follows the prompt on the same line because the empty input adds no line break to
  // the output. The hint is taken from its function, so its wording is not fixed here.
  const std::string noToken =
      "Enter Hugging Face Access Token (HF_TOKEN): "
      "Error: Hugging Face token is required to proceed.\n" +
      hub::tokenSourceHint() + "\n";
  // The banner comes first only when the run goes on to the prompt; help and the token reset print
  // their own text alone.
  const BinaryCase cases[] = {
      {{"-h"}, helpText},
      {{"--help", "-v"}, helpText},
      {{"X", "-c", "1", "--help"}, helpText},
      {{"-v"}, banner},
      {{"--version", "-h"}, banner},
      // Not help: a consumed value, attached values, unknown options. The run
      // goes on to the token prompt, which an empty input leaves unanswered.
      {{"-r", "-h"}, banner + noToken, 1},
      {{"-h=1", "-hx", "--verbose", "-x"}, banner + noToken, 1},
      // An immediate command before help runs first and ends the process.
      {{"--reset-hf-token", "-h"}, "Hugging Face token has been reset.\n"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(tavixBinary(), {.args = c.args, .env = {{"HOME", home.path()}}});
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << label;
    EXPECT_EQ(r.out, c.out) << label;
    // Failing rows must leave this empty too, as their error message is expected on standard
    // output.
    EXPECT_EQ(r.err, "") << label;
  }
}

}  // namespace
}  // namespace tavix
