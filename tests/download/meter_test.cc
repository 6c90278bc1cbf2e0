#include "download/meter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/fakes.h"
#include "support/capture.h"

namespace tavix::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Meter : public DownloadTest {
 protected:
  // Feeds the meter `bytesPerStep` every `step` for `length`, as a transfer
  // calls it after each write, and returns what it printed.
  std::string feed(download::ProgressMeter& meter, milliseconds step, std::chrono::steady_clock::duration length,
                   std::int64_t bytesPerStep) {
    StdoutCapture capture;
    std::int64_t written = 0;
    for (auto at = step; at <= length; at += step) {
      clock.advance(step);
      written += bytesPerStep;
      if (meter.due()) meter.update(written);
    }
    return capture.finish();
  }
};

// For a log: a plain line every ten seconds while bytes arrive, never
// sooner, each on a row of its own and naming the file and its figures.
TEST_F(Meter, LogLinesEveryTenSeconds) {
  download::DownloadContext c = context();
  c.progressLog = true;
  progress.total = 100 << 20;
  progress.start = clock.now();
  const std::string path = "sub/m.gguf";
  download::ProgressMeter meter(c, path, progress);
  meter.start(100 << 20, 0);
  // One MiB a second for 35 s, in writes of a quarter of a second.
  const std::string out = feed(meter, milliseconds(250), seconds(35), (1 << 20) / 4);
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << out;  // at 10, 20 and 30 s
  EXPECT_TRUE(out.ends_with("\n")) << out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("Progress sub/m.gguf: ")) << line;
    EXPECT_NE(line.find("MB/s, ETA "), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find("10.0% (10.49 MB of 104.86 MB)"), std::string::npos) << lines[0];
}

// With --debug the line names the connections the file comes over, once
// there are more than one.
TEST_F(Meter, DebugLineNamesTheConnections) {
  debugMode = true;
  download::DownloadContext c = context();
  progress.total = 100 << 20;
  progress.start = clock.now();
  const std::string path = "m.gguf";
  download::ProgressMeter meter(c, path, progress);
  meter.start(100 << 20, 0);
  meter.setConnections(8);
  const std::string out = feed(meter, milliseconds(300), milliseconds(600), 1 << 20);
  EXPECT_NE(out.find("MB/s over 8 connections (File ETA: "), std::string::npos) << out;
}

}  // namespace
}  // namespace tavix::testing
