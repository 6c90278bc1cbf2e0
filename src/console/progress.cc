#include "console/progress.h"

#include <fmt/format.h>

#include "console/format.h"

namespace tavix {

namespace {

constexpr double bytesPerMB = 1048576.0;
constexpr double bytesPerGB = 1e9;

}  // namespace

std::string progressLine(const ProgressFigures& f, std::string_view path, bool debug) {
  const double bytesPerSecond = f.speed * bytesPerMB;
  std::string fileETA = "---";
  if (f.speed > 0 && f.fileExpected > 0) {
    fileETA = formatDuration(static_cast<double>(f.fileExpected - f.fileWritten) / bytesPerSecond);
  }
  std::string totalETA = "---";
  if (f.quantElapsed > 0 && f.speed > 0 && f.quantTotal > 0) {
    totalETA = formatDuration(static_cast<double>(f.quantTotal - f.quantDone) / bytesPerSecond);
  }
  const double overallPercent =
      f.quantTotal > 0 ? static_cast<double>(f.quantDone) / static_cast<double>(f.quantTotal) * 100 : 0.0;
  const double filePercent =
      f.fileExpected > 0 ? static_cast<double>(f.fileWritten) / static_cast<double>(f.fileExpected) * 100 : 0.0;
  if (debug) {
    return fmt::format(
        "\rDownloading {}... [Overall: {:5.1f}% | File: {:5.1f}%] {:7.2f} MB/s (File ETA: {} | Total ETA: {})", path,
        overallPercent, filePercent, f.speed, fileETA, totalETA);
  }
  return fmt::format("\rOverall: {:5.1f}% ({:7.2f} GB / {:7.2f} GB) | Speed: {:7.2f} MB/s | ETA: {}", overallPercent,
                     static_cast<double>(f.quantDone) / bytesPerGB, static_cast<double>(f.quantTotal) / bytesPerGB,
                     f.speed, totalETA);
}

std::string overallLine(std::int64_t finished, std::int64_t total, bool lastFile) {
  double percent = 0.0;
  if (total > 0) {
    percent = static_cast<double>(finished) / static_cast<double>(total) * 100;
  } else if (lastFile) {
    percent = 100.0;
  }
  return fmt::format("\nOverall: {} / {} ({:.1f}%)\n", formatSize(finished), formatSize(total), percent);
}

}  // namespace tavix
