#include "console/progress.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace tavix {
namespace {

// A quant a third done, its file a quarter, at 2 MB/s (2,097,152 bytes a
// second).
const ProgressFigures midway{.quantDone = 1'000'000'000,
                             .quantTotal = 3'000'000'000,
                             .fileWritten = 2 << 20,
                             .fileExpected = 8 << 20,
                             .speed = 2,
                             .quantElapsed = 1};

TEST(ProgressLine, ExactTexts) {
  struct Case {
    const char* name;
    ProgressFigures figures;
    bool debug;
    std::string want;
  };
  ProgressFigures noLength = midway;
  noLength.fileExpected = 0;
  ProgressFigures noTotal = midway;
  noTotal.quantTotal = 0;
  ProgressFigures notStarted = midway;
  notStarted.quantElapsed = 0;
  ProgressFigures stalled = midway;
  stalled.speed = 0;
  ProgressFigures huge = midway;
  huge.quantDone = std::int64_t{1} << 42;
  huge.quantTotal = std::int64_t{1} << 43;
  const Case cases[] = {
      {"plain", midway, false, "\rOverall:  33.3% (   1.00 GB /    3.00 GB) | Speed:    2.00 MB/s | ETA: 00:15:53"},
      {"debug", midway, true,
       "\rDownloading sub/m.gguf... [Overall:  33.3% | File:  25.0%]    2.00 MB/s"
       " (File ETA: 00:00:03 | Total ETA: 00:15:53)"},
      {"no file length", noLength, true,
       "\rDownloading sub/m.gguf... [Overall:  33.3% | File:   0.0%]    2.00 MB/s"
       " (File ETA: --- | Total ETA: 00:15:53)"},
      {"unknown quant size", noTotal, false,
       "\rOverall:   0.0% (   1.00 GB /    0.00 GB) | Speed:    2.00 MB/s | ETA: ---"},
      {"quant clock not started", notStarted, false,
       "\rOverall:  33.3% (   1.00 GB /    3.00 GB) | Speed:    2.00 MB/s | ETA: ---"},
      {"no speed yet", stalled, true,
       "\rDownloading sub/m.gguf... [Overall:  33.3% | File:  25.0%]    0.00 MB/s"
       " (File ETA: --- | Total ETA: ---)"},
      // Widths are minimums: large figures widen the line instead of being cut.
      {"wide figures", huge, false,
       "\rOverall:  50.0% (4398.05 GB / 8796.09 GB) | Speed:    2.00 MB/s | ETA: 582:32:32"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressLine(c.figures, "sub/m.gguf", c.debug), c.want) << c.name;
}

// In a narrow terminal the line never reaches the last column: the least
// useful figures go first, a long path keeps its end, then the rest is cut.
// Unknown width (0) and lines that fit keep the exact text.
TEST(ProgressLine, FitsTheTerminalWidth) {
  const std::string longPath = "very/long/folder/name/model-Q4_K_M-00001-of-00003-\xc3\xa9.gguf";
  struct Case {
    std::string path;
    bool debug;
    int columns;
    std::string want;
  };
  const Case cases[] = {
      {"m.gguf", false, 0, progressLine(midway, "m.gguf", false)},
      {"m.gguf", false, 80, progressLine(midway, "m.gguf", false)},  // 79 characters
      {"m.gguf", false, 79, "\rOverall:  33.3% | Speed:    2.00 MB/s | ETA: 00:15:53"},
      {"m.gguf", false, 40, "\rOverall:  33.3% | ETA: 00:15:53"},
      {"m.gguf", false, 30, "\r 33.3% | ETA: 00:15:53"},
      {"m.gguf", false, 12, "\r 33.3%"},
      {"m.gguf", false, 5, "\r 33."},
      {"sub/m.gguf", true, 0, progressLine(midway, "sub/m.gguf", true)},
      // With --debug the speed stays until only the shares fit.
      {"sub/m.gguf", true, 100,
       "\rDownloading sub/m.gguf... [Overall:  33.3% | File:  25.0%] 2.00 MB/s, ETA: 00:15:53"},
      {"sub/m.gguf", true, 60, "\rsub/m.gguf [ 33.3% |  25.0%] 2.00 MB/s"},
      {"sub/m.gguf", true, 38, "\rsub/m.gguf [ 33.3% |  25.0%]"},
      {longPath, true, 80, "\r...01-of-00003-\xc3\xa9.gguf [Overall:  33.3% | File:  25.0%] 2.00 MB/s, ETA: 00:15:53"},
      {longPath, true, 40, "\r...01-of-00003-\xc3\xa9.gguf [ 33.3% |  25.0%]"},
      {longPath, true, 20, "\r[ 33.3% |  25.0%]"},
      // Wide characters take two columns: the path's end is cut by columns.
      {"\u6f22\u5b57/\u6f22\u5b57\u6f22\u5b57-Q4_K_M.gguf", true, 40,
       "\r...\u5b57\u6f22\u5b57-Q4_K_M.gguf [ 33.3% |  25.0%]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fittedProgressLine(midway, c.path, c.debug, c.columns), c.want) << c.path << " at " << c.columns;
  }

  for (bool debug : {false, true}) {
    for (const std::string& path : {std::string("m.gguf"), longPath}) {
      const std::string full = progressLine(midway, path, debug);
      for (int columns = 1; columns <= 160; ++columns) {
        const std::string line = fittedProgressLine(midway, path, debug, columns);
        ASSERT_TRUE(line.starts_with("\r"));
        EXPECT_LE(codePointCount(line) - 1, static_cast<std::size_t>(columns - 1)) << line;
        if (codePointCount(full) - 1 < static_cast<std::size_t>(columns)) {
          EXPECT_EQ(line, full);
        }
      }
    }
  }
}

// A file over several connections: its debug line names them beside the
// speed, and keeps both in a terminal of 100 columns, however long the path.
TEST(ProgressLine, DebugLineKeepsSpeedAndConnections) {
  ProgressFigures eight = midway;
  eight.connections = 8;
  EXPECT_EQ(progressLine(eight, "m.gguf", true),
            "\rDownloading m.gguf... [Overall:  33.3% | File:  25.0%]    2.00 MB/s over 8 connections"
            " (File ETA: 00:00:03 | Total ETA: 00:15:53)");
  for (const char* path : {"m.gguf", "Q4_K_M/model-Q4_K_M-00001-of-00003.gguf"}) {
    const std::string line = fittedProgressLine(eight, path, true, 100);
    EXPECT_NE(line.find("2.00 MB/s"), std::string::npos) << line;
    EXPECT_NE(line.find("8 conn"), std::string::npos) << line;
  }
  // One connection is the plain line.
  ProgressFigures one = eight;
  one.connections = 1;
  ProgressFigures none = eight;
  none.connections = 0;
  EXPECT_EQ(progressLine(one, "m.gguf", true), progressLine(none, "m.gguf", true));
}

// For a log: one plain line, the file's figures first, the quant's share
// when the quant holds more than the file.
TEST(ProgressLine, LogLine) {
  EXPECT_EQ(logProgressLine(midway, "sub/m.gguf"),
            "Progress sub/m.gguf: 25.0% (2.10 MB of 8.39 MB), 2.00 MB/s, ETA 00:00:03; overall 33.3%, ETA 00:15:53\n");
  ProgressFigures alone = midway;
  alone.quantTotal = 0;  // nothing known of the sizes
  alone.fileExpected = 0;
  EXPECT_EQ(logProgressLine(alone, "m\r.gguf"), "Progress m\\r.gguf: 2.10 MB, 2.00 MB/s, ETA ---\n");
}

// Each case feeds lines to one painter, each at its width, and wants exact
// bytes: the line itself while nothing can be left over, otherwise the rows
// the last line occupies at the current width cleared first.
TEST(ProgressPainter, LeavesNothingOfTheLineBefore) {
  const std::string l79 = "\r" + std::string(79, 'x'), l30 = "\r" + std::string(30, 'y');
  const std::string l20 = "\r" + std::string(20, 'z');
  struct Step {
    std::string line;
    int columns;
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a pipe: always the line itself", {{l79, 0, l79}, {l30, 0, l30}, {l79, 0, l79}}},
      {"same width, no shorter line", {{l30, 80, l30}, {l30, 80, l30}, {l79, 80, l79}}},
      {"a shorter line clears the rest of the row", {{l79, 80, l79}, {l30, 80, "\r\033[K" + l30.substr(1)}}},
      // 79 columns are two rows at 40 and three at 30: up to the first.
      {"narrower", {{l79, 80, l79}, {l30, 40, "\r\033[1A\033[J" + l30.substr(1)}}},
      {"much narrower", {{l79, 80, l79}, {l20, 30, "\r\033[2A\033[J" + l20.substr(1)}}},
      {"wider", {{l30, 40, l30}, {l79, 80, "\r\033[K" + l79.substr(1)}}},
      {"wide characters count two columns",
       {{"\r" + std::string(15, 'x') + "\u6f22\u5b57", 40, "\r" + std::string(15, 'x') + "\u6f22\u5b57"},
        {l20, 10, "\r\033[1A\033[J" + l20.substr(1)}}},
  };
  for (const auto& c : cases) {
    ProgressPainter painter;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(painter.paint(step.line, step.columns), step.bytes) << c.name << ", line " << i;
    }
  }
}

TEST(OverallLine, ShareOfTheQuant) {
  struct Case {
    std::int64_t finished, total;
    bool last;
    std::string want;
  };
  const Case cases[] = {
      {3, 6, false, "\nOverall: 3 B / 6 B (50.0%)\n"},
      {2000, 2999, true, "\nOverall: 2.00 KB / 1.95 KiB / 3.00 KB / 2.93 KiB (66.7%)\n"},
      {7, 0, false, "\nOverall: 7 B / 0 B (0.0%)\n"},  // unknown total: no share
      {7, 0, true, "\nOverall: 7 B / 0 B (100.0%)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(overallLine(c.finished, c.total, c.last), c.want);
}

// What goes before each line, event by event: "P" a progress line, "M" a
// message that ends its row, "R" a retry line left open, "C" a row closed by
// its owner.
TEST(OpenRow, AMessageNeverGoesOnOnAnOpenRow) {
  struct Case {
    std::string events;
    std::vector<std::string> terminal;  // what went before each P and M, in order
  };
  const Case cases[] = {
      {"PPM", {"", "", "\n"}},     // a failure after progress lines
      {"M", {""}},                 // a failure before any
      {"PRPM", {"", "\n", "\n"}},  // the next attempt's line below the retry line
      {"RRM", {"\n"}},             // retries without progress, then the failure
      {"PCM", {"", ""}},           // a file done, its overall line, then a failure
      {"PCRPCP", {"", "\n", ""}},  // a later file after a retried one
  };
  for (const auto& c : cases) {
    for (bool terminal : {true, false}) {
      OpenRow row(terminal);
      std::vector<std::string> got;
      for (char e : c.events) {
        if (e == 'P') got.push_back(row.beforeProgress());
        if (e == 'M') got.push_back(row.beforeMessage());
        if (e == 'R') row.messageLeftOpen();
        if (e == 'C') row.closed();
      }
      // Through a pipe the bytes stay as they are.
      const std::vector<std::string> want = terminal ? c.terminal : std::vector<std::string>(c.terminal.size());
      EXPECT_EQ(got, want) << c.events << (terminal ? " at a terminal" : " through a pipe");
    }
  }
}

}  // namespace
}  // namespace tavix
