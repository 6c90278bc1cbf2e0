/*
 * Runs the real program's options for saving and resetting the token and the tool path, and checks
 * exit codes, exact output and the files left behind. The fixture hands each child process a
 * temporary home, and the tests look for the results under .config/tavix inside it. Runs within
 * one test share that home, so a later run sees what an earlier one saved, and the order of steps
 * in a test matters. Prompts are answered through standard input, where an empty input means the
 * prompt meets end of input at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace tavix {
namespace {

using testing::exists;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

// The mask drops the file type bits, so 0100600 becomes 0600. stat follows a link and reports its
// target. When stat fails, the zeroed struct gives 0, which matches none of the modes expected
// below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every run gets a fresh home and a predictable file-creation mask.
class SettingsCommands : public ::testing::Test {
 protected:
  // The child inherits this mask. With 022 a folder created with 0777 ends up 0755 and a file
  // created with 0666 ends up 0644, whatever mask the tests were started under. It belongs to the
  // whole process, so TearDown must put the old one back.
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override { umask(oldMask_); }

  RunResult run(std::vector<std::string> args, std::string input = "") {
    return runProgram(tavixBinary(), {.args = std::move(args),
                                      .env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}},
                                      .stdinText = std::move(input)});
  }
  std::string settings(const std::string& name) const { return home_.path() + "/.config/tavix/" + name; }

  // GoogleTest builds a new fixture object for each test, so this folder lasts for one test and is
  // shared by its runs.
  TempDir home_;
  mode_t oldMask_ = 0;
};

// Neither prompt ends in a newline, so with piped input the next message follows on the same line
// of the expected output.
const char* const tokenPrompt = "Enter Hugging Face Access Token (HF_TOKEN): ";
const char* const pathPrompt = "Enter the absolute path to 'llama-gguf-split': ";

TEST_F(SettingsCommands, SetAndResetToken) {
  auto r = run({"--set-hf-token"}, "  hf_secret  \n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(tokenPrompt) + "Hugging Face token saved.\n");
  EXPECT_EQ(readFile(settings("hf-token")), "hf_secret\n");
  // Owner access alone, since the file holds a secret. The mask by itself would have left 0644.
  EXPECT_EQ(modeOf(settings("hf-token")), 0600u);
  EXPECT_EQ(modeOf(home_.path() + "/.config/tavix"), 0755u);

  r = run({"--reset-hf-token"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Hugging Face token has been reset.\n");
  EXPECT_FALSE(exists(settings("hf-token")));

  // Nothing left to delete is still a reset.
  r = run({"--reset-hf-token"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Hugging Face token has been reset.\n");
}

TEST_F(SettingsCommands, EmptyTokenIsRefused) {
  // The first input is end of input at the prompt, the second a line that trims to nothing.
  for (std::string input : {"", "   \n"}) {
    auto r = run({"--set-hf-token"}, input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, std::string(tokenPrompt) + "Error: Token cannot be empty.\n");
    EXPECT_FALSE(exists(settings("hf-token")));
  }
}

TEST_F(SettingsCommands, TokenOnTheCommandLineIsRefused) {
  const std::string refusal =
      "Error: --set-hf-token=<TOKEN> is disabled; the token would be visible in the process list "
      "and shell history.\n"
      "Use the HF_TOKEN environment variable, or run --set-hf-token alone for a masked prompt.\n";
  // The second option would prompt and find "other" waiting. Output without the prompt, and no
  // saved file, show that the refusal stops the run first. An empty value after the equals sign is
  // refused too.
  for (std::string arg : {"--set-hf-token=hf_secret", "--set-hf-token="}) {
    auto r = run({arg, "--set-hf-token"}, "other\n");
    EXPECT_EQ(r.exitCode, 1) << arg;
    EXPECT_EQ(r.out, refusal) << arg;
    EXPECT_FALSE(exists(settings("hf-token"))) << arg;
  }
}

// A settings file is replaced by a fresh one of its own mode: an older file's
// mode does not survive, and a link in its place is never written through.
TEST_F(SettingsCommands, SavedFilesAreReplacedNotWrittenThrough) {
  struct Case {
    std::vector<std::string> args;
    std::string input, name, content;
    // oldMode differs from mode in both cases, so a mode carried over from the old file would
    // show.
    mode_t mode, oldMode;
  };
  const Case cases[] = {
      {{"--set-hf-token"}, "hf_new\n", "hf-token", "hf_new\n", 0600, 0644},
      {{"--set-llama-path=/bin/sh"}, "", "llama-split-path", "/bin/sh\n", 0644, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = settings(c.name);
    const std::string outside = home_.path() + "/outside";
    // The first pass starts from a plain old file, the second from a link to a file outside the
    // settings folder.
    for (bool link : {false, true}) {
      std::filesystem::remove(file);
      writeFile(outside, "untouched");
      if (link) {
        ASSERT_EQ(symlink(outside.c_str(), file.c_str()), 0);
      } else {
        writeFile(file, "old\n");
        chmod(file.c_str(), c.oldMode);
      }
      auto r = run(c.args, c.input);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      // symlink_status does not follow links, so a link still in place fails here even though its
      // target is a regular file.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
      EXPECT_EQ(readFile(file), c.content);
      EXPECT_EQ(modeOf(file), c.mode);
      EXPECT_EQ(readFile(outside), "untouched");
    }
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() + "/.config/tavix"),
                            std::filesystem::directory_iterator{}),
              1 + (c.name == "llama-split-path"));
  }
}

TEST_F(SettingsCommands, TokenWithAControlCharacterIsRefused) {
  // The literals are split because d, e and f are hex digits and would be read as part of the
  // escape. The inputs hold a tab, DEL, and U+0085 as its two UTF-8 bytes.
  for (std::string input : {"abc\tdef\n",
                            "abc\x7f"
                            "def\n",
                            "abc\xc2\x85"
                            "def\n"}) {
    auto r = run({"--set-hf-token"}, input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, std::string(tokenPrompt) +
                         "Error: the Hugging Face token from the prompt contains a control character (such as "
                         "a line break or tab); refusing to use it.\n");
    EXPECT_FALSE(exists(settings("hf-token")));
  }
}

TEST_F(SettingsCommands, SetAndResetLlamaPath) {
  std::string tool = home_.path() + "/bin/llama-gguf-split";
  // An empty file is accepted, so the contents of the tool are not checked.
  writeFile(tool, "");

  // "~/" is expanded and cleaned before it is tested and saved.
  auto r = run({"--set-llama-path=~/bin/../bin/llama-gguf-split"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "llama-gguf-split path saved.\n");
  EXPECT_EQ(readFile(settings("llama-split-path")), tool + "\n");
  EXPECT_EQ(modeOf(settings("llama-split-path")), 0644u);

  // Given both options, the reset wins: the path is not saved again, and no message about saving
  // appears.
  r = run({"--reset-llama-path", "--set-llama-path=" + tool});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "llama-gguf-split path has been reset.\n");
  EXPECT_FALSE(exists(settings("llama-split-path")));

  // The next argument is the path, trimmed.
  r = run({"--set-llama-path", "  " + tool + " "});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(settings("llama-split-path")), tool + "\n");

  // An option after it does not count: the path is asked for.
  std::filesystem::remove(settings("llama-split-path"));
  r = run({"--set-llama-path", "--debug"}, "~/bin/llama-gguf-split\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(pathPrompt) + "llama-gguf-split path saved.\n");
  EXPECT_EQ(readFile(settings("llama-split-path")), tool + "\n");
}

TEST_F(SettingsCommands, InvalidLlamaPathIsRefused) {
  std::filesystem::create_directories(home_.path() + "/adir");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  // An explicit empty argument counts as the path and brings no prompt, while a missing one
  // prompts and reads end of input. A lone "~" is not expanded, unlike "~/".
  const Case cases[] = {
      {{"--set-llama-path=~/adir"}, "", "Error: '" + home_.path() + "/adir' is not a valid file.\n"},
      {{"--set-llama-path=/no/such/tool"}, "", "Error: '/no/such/tool' is not a valid file.\n"},
      {{"--set-llama-path", ""}, "", "Error: '' is not a valid file.\n"},
      {{"--set-llama-path"}, "", std::string(pathPrompt) + "Error: '' is not a valid file.\n"},
      {{"--set-llama-path", "-d"}, "~\n", std::string(pathPrompt) + "Error: '~' is not a valid file.\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.exitCode, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(exists(settings("llama-split-path")));
  }
}

TEST_F(SettingsCommands, SavingWithoutHomeFails) {
  auto noHome = [](std::vector<std::string> args, std::string input) {
    return runProgram(tavixBinary(),
                      {.args = std::move(args), .env = {{"PATH", "/usr/bin:/bin"}}, .stdinText = std::move(input)});
  };
  const std::string error = "Error: cannot save the setting: the home directory is unknown (HOME is not set).\n";
  // The token is asked for before the missing home is noticed, so the prompt precedes the error.
  auto r = noHome({"--set-hf-token"}, "hf_secret\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, std::string(tokenPrompt) + error);

  // /bin/sh passes the file check, which leaves the unknown home as the reason for failing.
  r = noHome({"--set-llama-path=/bin/sh"}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, error);

  // Without a home there is no saved setting, so a reset has nothing to do.
  r = noHome({"--reset-hf-token"}, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Hugging Face token has been reset.\n");
}

TEST_F(SettingsCommands, UnwritableSettingsFileIsReported) {
  // A directory in the file's place cannot be written (nor deleted), even by root.
  std::filesystem::create_directories(settings("hf-token") + "/keep");
  // The inner folder keeps each directory from being empty, so even a delete that takes empty
  // directories fails.
  std::filesystem::create_directories(settings("llama-split-path") + "/keep");
  auto r = run({"--set-hf-token"}, "hf_secret\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            std::string(tokenPrompt) + "Error: failed to save \"" + settings("hf-token") + "\": Is a directory\n");

  r = run({"--set-llama-path=/bin/sh"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error: failed to save \"" + settings("llama-split-path") + "\": Is a directory\n");

  // A reset that leaves the file behind must not claim success.
  r = run({"--reset-hf-token"});
  // The expected reason is the system's text for EISDIR, which Linux gives when unlink meets a
  // directory. Other systems may report EPERM there.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error: failed to remove \"" + settings("hf-token") + "\": Is a directory\n");
  r = run({"--reset-llama-path"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error: failed to remove \"" + settings("llama-split-path") + "\": Is a directory\n");
}

}  // namespace
}  // namespace tavix
