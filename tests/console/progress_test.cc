#include "console/progress.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(ProgressLine, ExactTexts) {
  struct Case {
    const char* name;
    ProgressFigures figures;
    bool debug;
    std::string want;
  };
  // 2 MB/s = 2,097,152 bytes a second.
  const ProgressFigures midway{.quantDone = 1'000'000'000, .quantTotal = 3'000'000'000, .fileWritten = 2 << 20,
                               .fileExpected = 8 << 20, .speed = 2, .quantElapsed = 1};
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
      {"plain", midway, false,
       "\rOverall:  33.3% (   1.00 GB /    3.00 GB) | Speed:    2.00 MB/s | ETA: 00:15:53"},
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

}  // namespace
}  // namespace tavix
