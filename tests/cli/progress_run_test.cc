// The live progress line of a real download, as a person sees it in a narrow
// terminal and as a script sees it through a pipe.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <memory>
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
  // Starts the download of quant `choice` in a terminal of `columns` columns,
  // the merge-tool question answered empty.
  std::unique_ptr<PtyProcess> startDownload(const std::string& choice, bool debug, int columns) {
    std::vector<std::string> args = {"-c", choice, "-o", work_.path(), kRepo};
    if (debug) args.insert(args.begin(), "--debug");
    auto p = std::make_unique<PtyProcess>(tavixBinary(), args, env());
    p->setColumns(columns);
    EXPECT_TRUE(p->waitForRawMode());
    p->send("\r");
    return p;
  }
  FakeHub hub_;
  TempDir home_, work_;
};

TEST_F(ProgressRun, NeverWiderThanANarrowTerminal) {
  for (bool debug : {false, true}) {
    std::unique_ptr<PtyProcess> run = startDownload("1", debug, 40);
    PtyProcess& p = *run;
    ASSERT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.output();
    std::vector<std::string> lines = progressLines(p.output());
    ASSERT_GE(lines.size(), 2u) << p.output();
    // A line shorter than the one before starts by clearing the row; that
    // sequence takes no column.
    const RE2 draw(R"((?:\x1b\[\d+A)?(?:\x1b\[[JK])?(.*))");
    for (const auto& line : lines) {
      std::string text;
      ASSERT_TRUE(RE2::FullMatch(line, draw, &text));
      EXPECT_LE(codePointCount(text), 39u) << ::testing::PrintToString(line);
    }
    std::filesystem::remove_all(work_.path() + "/model-q4_k_m.gguf");  // or the next run skips it
  }
}

// A window made narrower during a download: the line drawn at 80 columns now
// wraps onto two rows of 40. The first line drawn after it goes up to the
// first of them and clears them; every later line clears what a longer one
// before it left. Checked on the bytes printed.
TEST_F(ProgressRun, ResizedWindowKeepsNoRemainsOfOlderLines) {
  hub_.addFile(kRepo, "slow/model-Q8_0.gguf", std::string(1000 * 1024, 'x'));  // two and a half seconds
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    std::unique_ptr<PtyProcess> run = startDownload("2", debug, 80);
    PtyProcess& p = *run;
    ASSERT_TRUE(p.waitUntil([](const std::string& out) { return progressLines(out).size() >= 2; })) << p.output();
    p.setColumns(40);  // the kernel sends SIGWINCH with it
    ASSERT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.output();

    const RE2 draw(R"((?:\x1b\[(\d+)A)?(\x1b\[[JK])?(.*))");
    std::size_t last = 0;  // columns of the line before
    bool narrow = false;
    for (const std::string& segment : progressLines(p.output())) {
      std::string up, clear, text;
      ASSERT_TRUE(RE2::FullMatch(segment, draw, &up, &clear, &text));
      const std::size_t columns = codePointCount(text);
      if (columns < 40 && !narrow) {
        // The first line at 40 columns: the 80-column one before it now
        // takes (n - 1) / 40 + 1 rows, the cursor on the last of them.
        narrow = true;
        ASSERT_GE(last, 40u) << ::testing::PrintToString(segment);
        EXPECT_EQ(up, std::to_string((last - 1) / 40)) << ::testing::PrintToString(segment);
        EXPECT_EQ(clear, "\x1b[J") << ::testing::PrintToString(segment);
      } else if (columns < last) {
        EXPECT_EQ(up, "") << ::testing::PrintToString(segment);
        EXPECT_EQ(clear, "\x1b[K") << ::testing::PrintToString(segment);
      }
      EXPECT_TRUE(!narrow || columns < 40) << ::testing::PrintToString(segment);
      last = columns;
    }
    EXPECT_TRUE(narrow) << p.output();
    std::filesystem::remove_all(work_.path() + "/model-q8_0.gguf");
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

// TAVIX_PROGRESS=lines: no redrawn line, so a log never gets a carriage
// return (the lines themselves come every 10 s; this download is shorter).
TEST_F(ProgressRun, LinesForLogsInTextMode) {
  testing::RunOptions o;
  o.args = {"-c", "1", "-o", work_.path(), kRepo};
  o.env = env();
  o.env["TAVIX_PROGRESS"] = "lines";
  o.stdinText = "\n";
  auto r = testing::runProgram(tavixBinary(), o);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << ::testing::PrintToString(r.out);
  EXPECT_NE(r.out.find("\nDone!\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavix
