// Runs of the real binary at a terminal, as a person, a multiplexer or an
// expect script drives them: answers written with their Enter in one go.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/fake_hub.h"
#include "support/process.h"
#include "support/pty.h"

namespace tavix {
namespace {

using testing::FakeHub;
using testing::PtyProcess;
using testing::tavixBinary;
using testing::TempDir;

const std::string kRepo = "acme/Model-GGUF";
const std::string kFile = "model-Q4_K_M.gguf";
const std::string pasteOn = "\033[?2004h", pasteOff = "\033[?2004l";

class TerminalRun : public ::testing::Test {
 protected:
  TerminalRun() : hub_({.bytesPerSecond = 400 * 1024}) { hub_.addFile(kRepo, kFile, std::string(400 * 1024, 'x')); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"HF_TOKEN", "t"}, {"HF_ENDPOINT", hub_.baseURL()}, {"PATH", "/usr/bin:/bin"}};
  }
  FakeHub hub_;
  TempDir home_, work_;
};

// Every answer arrives with its Enter in the same read, as `tmux send-keys`
// and expect write it; the deletion question after a Ctrl-C too.
TEST_F(TerminalRun, AnswersWithTheirEnterInOneWrite) {
  PtyProcess p(tavixBinary(), {"-o", work_.path()}, env());
  ASSERT_TRUE(p.waitForRawMode());
  p.send("\r");  // no merge tool
  ASSERT_TRUE(p.waitForEnding("Enter Hugging Face repo ID (e.g. ggml-org/Qwen3.8-27B-GGUF): " + pasteOn))
      << ::testing::PrintToString(p.output());
  p.send(kRepo + "\r");
  ASSERT_TRUE(p.waitForEnding("Enter comma separated values: " + pasteOn)) << ::testing::PrintToString(p.output());
  p.send("1\r");
  // Ctrl-C once the download draws its progress: the terminal is in its
  // normal mode, so it is a signal.
  ASSERT_TRUE(p.waitUntil([](const std::string& out) { return out.find("\rOverall: ") != std::string::npos; }))
      << ::testing::PrintToString(p.output());
  p.send("\x03");
  ASSERT_TRUE(p.waitForEnding("Would you like to delete it? (y/N): " + pasteOn))
      << ::testing::PrintToString(p.output());
  p.send("y\r");
  EXPECT_EQ(p.wait(), 130) << ::testing::PrintToString(p.output());
  EXPECT_TRUE(p.output().ends_with("Would you like to delete it? (y/N): " + pasteOn +
                                   "\r\033[KWould you like to delete it? (y/N): y\r\n" + pasteOff + "Deleted.\r\n"))
      << ::testing::PrintToString(p.output());
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/.incomplete_model-q4_k_m"));
}

}  // namespace
}  // namespace tavix
