// The live progress line of a real download, as a person sees it in a narrow
// terminal and as a script sees it through a pipe.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <vector>

#include "common/text.h"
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
const std::string kFile = "very/long/folder/name/model-Q4_K_M.gguf";

// The progress lines in what was printed: each runs from a "\r" to the next
// "\r" or "\n" after the download started.
std::vector<std::string> progressLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = out.find("Downloading to ");
  while (at != std::string::npos) {
    at = out.find('\r', at);
    if (at == std::string::npos) break;
    std::size_t end = out.find_first_of("\r\n", at + 1);
    if (end == std::string::npos) end = out.size();
    if (end > at + 1) lines.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

class ProgressRun : public ::testing::Test {
 protected:
  ProgressRun() : hub_({.bytesPerSecond = 400 * 1024}) {
    hub_.addFile(kRepo, kFile, std::string(400 * 1024, 'x'));  // about a second
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"HF_TOKEN", "t"}, {"HF_ENDPOINT", hub_.baseURL()}, {"PATH", "/usr/bin:/bin"}};
  }
  FakeHub hub_;
  TempDir home_, work_;
};

TEST_F(ProgressRun, NeverWiderThanANarrowTerminal) {
  for (bool debug : {false, true}) {
    std::vector<std::string> args = {"-c", "1", "-o", work_.path(), kRepo};
    if (debug) args.insert(args.begin(), "--debug");
    PtyProcess p(tavixBinary(), args, env());
    p.setColumns(40);
    ASSERT_TRUE(p.waitForRawMode());
    p.send("\r");  // no merge tool
    ASSERT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.output();
    std::vector<std::string> lines = progressLines(p.output());
    ASSERT_GE(lines.size(), 2u) << p.output();
    for (const auto& line : lines) {
      EXPECT_LE(codePointCount(line), 39u) << ::testing::PrintToString(line);
    }
    std::filesystem::remove_all(work_.path() + "/model-q4_k_m.gguf");  // or the next run skips it
  }
}

TEST_F(ProgressRun, ExactTextThroughAPipe) {
  testing::RunOptions o;
  o.args = {"-c", "1", "-o", work_.path(), kRepo};
  o.env = env();
  o.stdinText = "\n";
  auto r = testing::runProgram(tavixBinary(), o);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> lines = progressLines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  const RE2 full(
      R"(Overall: [ \d]{3}\.\d% \(   0\.00 GB /    0\.00 GB\) \| Speed: [ \d]{4}\.\d\d MB/s \| ETA: (---|\d\d:\d\d:\d\d))");
  for (const auto& line : lines) EXPECT_TRUE(RE2::FullMatch(line, full)) << ::testing::PrintToString(line);
}

}  // namespace
}  // namespace tavix
