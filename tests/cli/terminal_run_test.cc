// Runs of the real binary at a terminal, as a person, a multiplexer or an
// expect script drives them: answers written with their Enter in one go, and
// the rows that messages take after a progress line.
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
using testing::pasteOff;
using testing::pasteOn;
using testing::PtyProcess;
using testing::tavixBinary;
using testing::TempDir;

const std::string kRepo = "acme/Model-GGUF";
const std::string kFile = "model-Q4_K_M.gguf";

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

// Every attempt breaks off after progress was drawn. At a terminal each retry
// line and the failure take rows of their own; through a pipe the bytes are
// the product's, the failure right after the last line.
TEST_F(TerminalRun, MessagesAfterAProgressLineStartARowOfTheirOwn) {
  hub_.addFault(FakeHub::resolvePath(kRepo, kFile), {.method = "GET", .dropAfter = 200 * 1024});
  const std::vector<std::string> args = {"-c", "1", "-o", work_.path(), kRepo};

  PtyProcess p(tavixBinary(), args, env());
  ASSERT_TRUE(p.waitForRawMode());
  p.send("\r");
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1) << ::testing::PrintToString(p.output());
  const std::string& out = p.output();
  ASSERT_NE(out.find("\rOverall: "), std::string::npos) << ::testing::PrintToString(out);
  for (const std::string retry : {"(waiting 1s)", "(waiting 2s)"}) {
    const std::size_t at = out.find(retry);
    ASSERT_NE(at, std::string::npos) << ::testing::PrintToString(out);
    EXPECT_EQ(out.substr(at + retry.size(), 2), "\r\n") << ::testing::PrintToString(out);
  }
  const std::size_t failed = out.find("Download failed: ");
  ASSERT_NE(failed, std::string::npos) << ::testing::PrintToString(out);
  EXPECT_EQ(out.substr(failed - 2, 2), "\r\n") << ::testing::PrintToString(out);
  EXPECT_EQ(out.find("\r\n\r\nDownload failed: "), std::string::npos) << ::testing::PrintToString(out);

  testing::RunOptions o;
  o.args = args;
  o.env = env();
  o.stdinText = "\n";
  auto r = testing::runProgram(tavixBinary(), o);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::size_t pipeFailed = r.out.find("Download failed: ");
  ASSERT_NE(pipeFailed, std::string::npos) << r.out;
  EXPECT_NE(r.out[pipeFailed - 1], '\n') << r.out;
  EXPECT_NE(r.out.find("(waiting 1s)\r"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavix
