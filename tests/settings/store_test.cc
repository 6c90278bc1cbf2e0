#include "settings/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "settings/child.h"
#include "settings/line_editor.h"
#include "support/process.h"

namespace tavix {
namespace {

using testing::exists;
using testing::fileMode;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

const std::string tokenPrompt = "Enter Hugging Face Access Token (HF_TOKEN): ";
const std::string toolPrompt =
    "Enter the absolute path to 'llama-gguf-split' (leave empty to skip split/merge): ";

class SettingsStore : public ::testing::Test {
 protected:
  std::string settings(const std::string& name) const {
    return home_.path() + "/.config/tavix/" + name;
  }
  testing::EnvChanges env(std::optional<std::string> hfToken = std::nullopt) const {
    return {{"HOME", home_.path()}, {"HF_TOKEN", hfToken}};
  }

  TempDir home_;
};

TEST_F(SettingsStore, PathsBelowHome) {
  auto r = runInChild(
      [] { return getConfigDir() + "|" + getHFTokenPath() + "|" + getLlamaSplitPath(); }, "",
      {{"HOME", home_.path() + "//"}});
  std::string dir = home_.path() + "/.config/tavix";
  EXPECT_EQ(r.value, dir + "|" + dir + "/hf-token|" + dir + "/llama-split-path");
  EXPECT_EQ(fileMode(home_.path() + "/.config"), 0755u);
  EXPECT_EQ(fileMode(dir), 0755u);

  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    r = runInChild([] { return getConfigDir() + "|" + getHFTokenPath() + "|" + getLlamaSplitPath(); },
                   "", {{"HOME", home}});
    EXPECT_EQ(r.value, "||");
  }
}

TEST_F(SettingsStore, HomePrefixExpansion) {
  auto r = runInChild(
      [] {
        std::string out;
        for (const char* p : {"~/bin/tool", "~/", "~/a/../b//c", "~", "~user/tool", "/abs/~/x",
                              "rel", ""})
          out += expandHome(p) + "|";
        return out;
      },
      "", {{"HOME", "/home/user"}});
  EXPECT_EQ(r.value, "/home/user/bin/tool|/home/user|/home/user/b/c|~|~user/tool|/abs/~/x|rel||");

  r = runInChild([] { return expandHome("~/bin/tool"); }, "", {{"HOME", std::nullopt}});
  EXPECT_EQ(r.value, "~/bin/tool");
}

TEST_F(SettingsStore, TokenFromEnvironmentTouchesNoFile) {
  auto r = runInChild(ensureHFToken, "", env("  hf_env \t"));
  EXPECT_EQ(r.value, "hf_env");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(home_.path() + "/.config"));
}

TEST_F(SettingsStore, TokenFromFile) {
  writeFile(settings("hf-token"), "hf_saved\n\n\n");
  // Blanks in HF_TOKEN count as unset.
  auto r = runInChild(ensureHFToken, "", env("   "));
  EXPECT_EQ(r.value, "hf_saved");
  EXPECT_EQ(r.out, "");
}

TEST_F(SettingsStore, TokenFromPromptIsSavedPrivately) {
  auto r = runInChild(ensureHFToken, "  hf_typed \n", env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.value, "hf_typed");
  EXPECT_EQ(r.out, tokenPrompt);
  EXPECT_EQ(readFile(settings("hf-token")), "hf_typed\n");
  EXPECT_EQ(fileMode(settings("hf-token")), 0600u);

  // The next run needs no prompt.
  r = runInChild(ensureHFToken, "", env());
  EXPECT_EQ(r.value, "hf_typed");
  EXPECT_EQ(r.out, "");
}

TEST_F(SettingsStore, EmptyTokenFilePromptsAndKeepsItsMode) {
  writeFile(settings("hf-token"), "  \n");
  chmod(settings("hf-token").c_str(), 0640);
  auto r = runInChild(ensureHFToken, "hf_typed\n", env());
  EXPECT_EQ(r.value, "hf_typed");
  EXPECT_EQ(r.out, tokenPrompt);
  EXPECT_EQ(readFile(settings("hf-token")), "hf_typed\n");
  EXPECT_EQ(fileMode(settings("hf-token")), 0640u);
}

TEST_F(SettingsStore, NoTokenEndsTheRun) {
  auto r = runInChild(ensureHFToken, "", env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.out, tokenPrompt + "Error: Hugging Face token is required to proceed.\n");
}

TEST_F(SettingsStore, WithoutHomeNothingIsSaved) {
  auto both = [] {
    std::string token = ensureHFToken();
    return token + "|" + ensureLlamaSplitTool();
  };
  auto r = runInChild(both, "hf_typed\n/bin/sh\n", {{"HOME", std::nullopt}, {"HF_TOKEN", std::nullopt}},
                      home_.path());
  EXPECT_EQ(r.value, "hf_typed|/bin/sh");
  EXPECT_EQ(r.out, tokenPrompt + toolPrompt);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(SettingsStore, TwoPipedLinesAnswerBothPrompts) {
  std::string tool = home_.path() + "/bin/llama-gguf-split";
  writeFile(tool, "");
  auto both = [] {
    std::string token = ensureHFToken();
    return token + "|" + ensureLlamaSplitTool();
  };
  auto r = runInChild(both, "hf_typed\r\n~/bin/llama-gguf-split\n", env());
  EXPECT_EQ(r.value, "hf_typed|" + tool);
  EXPECT_EQ(r.out, tokenPrompt + toolPrompt);
  EXPECT_EQ(readFile(settings("llama-split-path")), tool + "\n");
  EXPECT_EQ(fileMode(settings("llama-split-path")), 0644u);
}

TEST_F(SettingsStore, SavedToolPath) {
  std::string tool = home_.path() + "/bin/llama-gguf-split";
  writeFile(tool, "");
  writeFile(settings("llama-split-path"), "~/bin/llama-gguf-split\n");
  auto r = runInChild(ensureLlamaSplitTool, "", env());
  EXPECT_EQ(r.value, tool);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(settings("llama-split-path")), "~/bin/llama-gguf-split\n") << "not rewritten";
}

TEST_F(SettingsStore, StaleToolPathIsForgotten) {
  std::filesystem::create_directories(home_.path() + "/bin");
  for (std::string saved : {home_.path() + "/bin", home_.path() + "/gone"}) {
    writeFile(settings("llama-split-path"), saved + "\n");
    auto r = runInChild(ensureLlamaSplitTool, "\n", env());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.out, toolPrompt);
    EXPECT_FALSE(exists(settings("llama-split-path"))) << saved;
  }
}

TEST_F(SettingsStore, TypedToolPathMustNameAFile) {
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
    auto r = runInChild(ensureLlamaSplitTool, c.answer + "\n", env(), home_.path());
    EXPECT_EQ(r.exitCode, 1) << c.answer;
    EXPECT_EQ(r.out, toolPrompt + "Error: '" + c.shown + "' is not a valid file.\n");
    EXPECT_FALSE(exists(settings("llama-split-path")));
  }
}

TEST_F(SettingsStore, RelativeToolPathIsKeptAsTyped) {
  writeFile(home_.path() + "/tool", "");
  auto r = runInChild(ensureLlamaSplitTool, "tool\n", env(), home_.path());
  EXPECT_EQ(r.value, "tool");
  EXPECT_EQ(readFile(settings("llama-split-path")), "tool\n");
}

TEST(SettingsFiles, WriteReportsFailures) {
  TempDir dir;
  EXPECT_FALSE(writeSetting(dir / "missing/file", "v", 0600).ok());
  std::filesystem::create_directories(dir / "adir");
  Status s = writeSetting(dir / "adir", "v", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Is a directory");
  EXPECT_FALSE(readSetting(dir / "adir"));
  EXPECT_FALSE(readSetting(dir / "missing"));
}

}  // namespace
}  // namespace tavix
