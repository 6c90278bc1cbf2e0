#include "cli/prompts.h"
#include "cli/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/child.h"
#include "support/process.h"

namespace tavix {
namespace {

const std::string tokenPrompt = "Enter Hugging Face Access Token (HF_TOKEN): ";
const std::string toolPrompt = "Enter the absolute path to 'llama-gguf-split' (leave empty to skip split/merge): ";

// The child ends with the status that would end the run, as the run does.
template <typename T>
T orExit(OrExit<T> result) {
  if (result) return *result;
  std::fflush(stdout);
  _exit(result.error().code);
}

std::string askToken() {
  Prompter prompter;
  return orExit(ensureHFToken(prompter, captureEnvironment())).value;
}

std::string askTool() {
  Prompter prompter;
  return orExit(ensureLlamaSplitTool(prompter));
}

using testing::exists;
using testing::fileMode;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

using Prompts = testing::SettingsHomeTest;

TEST_F(Prompts, TokenFromEnvironmentTouchesNoFile) {
  auto r = runInChild(askToken, "", env("  hf_env \t"));
  EXPECT_EQ(r.value, "hf_env");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(home_.path() + "/.config"));
}

TEST_F(Prompts, TokenFromFile) {
  writeFile(settings("hf-token"), "hf_saved\n\n\n");
  // Blanks in HF_TOKEN count as unset.
  auto r = runInChild(askToken, "", env("   "));
  EXPECT_EQ(r.value, "hf_saved");
  EXPECT_EQ(r.out, "");
}

TEST_F(Prompts, TokenFromPromptIsSavedPrivately) {
  auto r = runInChild(askToken, "  hf_typed \n", env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.value, "hf_typed");
  EXPECT_EQ(r.out, tokenPrompt);
  EXPECT_EQ(readFile(settings("hf-token")), "hf_typed\n");
  EXPECT_EQ(fileMode(settings("hf-token")), 0600u);

  // The next run needs no prompt.
  r = runInChild(askToken, "", env());
  EXPECT_EQ(r.value, "hf_typed");
  EXPECT_EQ(r.out, "");
}

// The token is a secret: a file that held none is replaced by one of mode 0600.
TEST_F(Prompts, EmptyTokenFilePromptsAndIsReplacedPrivate) {
  writeFile(settings("hf-token"), "  \n");
  chmod(settings("hf-token").c_str(), 0644);
  auto r = runInChild(askToken, "hf_typed\n", env());
  EXPECT_EQ(r.value, "hf_typed");
  EXPECT_EQ(r.out, tokenPrompt);
  EXPECT_EQ(readFile(settings("hf-token")), "hf_typed\n");
  EXPECT_EQ(fileMode(settings("hf-token")), 0600u);
}

TEST_F(Prompts, NoTokenEndsTheRun) {
  auto r = runInChild(askToken, "", env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.value, "");
  // Then one row of advice: where a token comes from.
  const std::string error = tokenPrompt + "Error: Hugging Face token is required to proceed.\n";
  ASSERT_TRUE(r.out.starts_with(error)) << r.out;
  const std::string advice = r.out.substr(error.size());
  EXPECT_TRUE(advice.ends_with("\n") && advice.find('\n') == advice.size() - 1) << advice;
  for (const char* names : {"HF_TOKEN", "tavix --set-hf-token", "/settings/tokens"})
    EXPECT_NE(advice.find(names), std::string::npos) << advice;
}

TEST_F(Prompts, WithoutHomeNothingIsSaved) {
  auto both = [] {
    Prompter prompter;
    std::string token = orExit(ensureHFToken(prompter, captureEnvironment())).value;
    return token + "|" + orExit(ensureLlamaSplitTool(prompter));
  };
  auto r = runInChild(both, "hf_typed\n/bin/sh\n", {{"HOME", std::nullopt}, {"HF_TOKEN", std::nullopt}}, home_.path());
  EXPECT_EQ(r.value, "hf_typed|/bin/sh");
  EXPECT_EQ(r.out, tokenPrompt + toolPrompt);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(Prompts, TwoPipedLinesAnswerBothPrompts) {
  std::string tool = home_.path() + "/bin/llama-gguf-split";
  writeFile(tool, "");
  auto both = [] {
    Prompter prompter;
    std::string token = orExit(ensureHFToken(prompter, captureEnvironment())).value;
    return token + "|" + orExit(ensureLlamaSplitTool(prompter));
  };
  auto r = runInChild(both, "hf_typed\r\n~/bin/llama-gguf-split\n", env());
  EXPECT_EQ(r.value, "hf_typed|" + tool);
  EXPECT_EQ(r.out, tokenPrompt + toolPrompt);
  EXPECT_EQ(readFile(settings("llama-split-path")), tool + "\n");
  EXPECT_EQ(fileMode(settings("llama-split-path")), 0644u);
}

TEST_F(Prompts, SavedToolPath) {
  std::string tool = home_.path() + "/bin/llama-gguf-split";
  writeFile(tool, "");
  writeFile(settings("llama-split-path"), "~/bin/llama-gguf-split\n");
  auto r = runInChild(askTool, "", env());
  EXPECT_EQ(r.value, tool);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(settings("llama-split-path")), "~/bin/llama-gguf-split\n") << "not rewritten";
}

TEST_F(Prompts, StaleToolPathIsForgotten) {
  std::filesystem::create_directories(home_.path() + "/bin");
  for (std::string saved : {home_.path() + "/bin", home_.path() + "/gone"}) {
    writeFile(settings("llama-split-path"), saved + "\n");
    auto r = runInChild(askTool, "\n", env());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.out, toolPrompt);
    EXPECT_FALSE(exists(settings("llama-split-path"))) << saved;
  }
}

TEST_F(Prompts, TypedToolPathMustNameAFile) {
  std::filesystem::create_directories(home_.path() + "/bin");
  struct Case {
    std::string answer, shown;
  };
  const Case cases[] = {
      {"~/bin", home_.path() + "/bin"},
      {"~", "~"},
      {"~user/tool", "~user/tool"},
  };
  for (const auto& c : cases) {
    auto r = runInChild(askTool, c.answer + "\n", env(), home_.path());
    EXPECT_EQ(r.exitCode, 1) << c.answer;
    EXPECT_EQ(r.out, toolPrompt + "Error: '" + c.shown + "' is not a valid file.\n");
    EXPECT_FALSE(exists(settings("llama-split-path")));
  }
}

TEST_F(Prompts, RelativeToolPathIsKeptAsTyped) {
  writeFile(home_.path() + "/tool", "");
  auto r = runInChild(askTool, "tool\n", env(), home_.path());
  EXPECT_EQ(r.value, "tool");
  EXPECT_EQ(readFile(settings("llama-split-path")), "tool\n");
}

}  // namespace
}  // namespace tavix
