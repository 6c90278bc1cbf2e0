#include "console/progress.h"

#include <fmt/format.h>

#include <unistd.h>

#include <optional>
#include <vector>

#include "common/text.h"
#include "console/format.h"
#include "console/terminal.h"

namespace tavix {

namespace {

constexpr double bytesPerMB = 1048576.0;
constexpr double bytesPerGB = 1e9;

}  // namespace

namespace {

// The figures of one progress line as texts.
struct ProgressTexts {
  std::string overall, file, done, total, speed, fileETA, totalETA;
};

ProgressTexts progressTexts(const ProgressFigures& f) {
  const double bytesPerSecond = f.speed * bytesPerMB;
  ProgressTexts t;
  t.fileETA = "---";
  if (f.speed > 0 && f.fileExpected > 0) {
    t.fileETA = formatDuration(static_cast<double>(f.fileExpected - f.fileWritten) / bytesPerSecond);
  }
  t.totalETA = "---";
  if (f.quantElapsed > 0 && f.speed > 0 && f.quantTotal > 0) {
    t.totalETA = formatDuration(static_cast<double>(f.quantTotal - f.quantDone) / bytesPerSecond);
  }
  const double overallPercent =
      f.quantTotal > 0 ? static_cast<double>(f.quantDone) / static_cast<double>(f.quantTotal) * 100 : 0.0;
  const double filePercent =
      f.fileExpected > 0 ? static_cast<double>(f.fileWritten) / static_cast<double>(f.fileExpected) * 100 : 0.0;
  t.overall = fmt::format("{:5.1f}%", overallPercent);
  t.file = fmt::format("{:5.1f}%", filePercent);
  t.done = fmt::format("{:7.2f}", static_cast<double>(f.quantDone) / bytesPerGB);
  t.total = fmt::format("{:7.2f}", static_cast<double>(f.quantTotal) / bytesPerGB);
  t.speed = fmt::format("{:7.2f}", f.speed);
  return t;
}

// Shorter and shorter forms of a line, the least useful figures dropped first.
// "{path}" stands for the file's path, which may be shortened to its end.
std::vector<std::string> progressForms(const ProgressTexts& t, bool debug) {
  if (debug) {
    return {
        fmt::format("Downloading {{path}}... [Overall: {} | File: {}] {} MB/s (File ETA: {} | Total ETA: {})",
                    t.overall, t.file, t.speed, t.fileETA, t.totalETA),
        fmt::format("Downloading {{path}}... [Overall: {} | File: {}] ETA: {}", t.overall, t.file, t.totalETA),
        fmt::format("{{path}} [Overall: {} | File: {}]", t.overall, t.file),
        fmt::format("{{path}} [{} | {}]", t.overall, t.file),
        fmt::format("[{} | {}]", t.overall, t.file),
        t.overall,
    };
  }
  return {
      fmt::format("Overall: {} ({} GB / {} GB) | Speed: {} MB/s | ETA: {}", t.overall, t.done, t.total, t.speed,
                  t.totalETA),
      fmt::format("Overall: {} | Speed: {} MB/s | ETA: {}", t.overall, t.speed, t.totalETA),
      fmt::format("Overall: {} | ETA: {}", t.overall, t.totalETA),
      fmt::format("{} | ETA: {}", t.overall, t.totalETA),
      t.overall,
  };
}

constexpr std::string_view pathSlot = "{path}";
constexpr std::size_t shortestPathTail = 12;  // a shorter tail no longer says which file

// The first `count` characters of text.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n)
    at += static_cast<std::size_t>(decodeUtf8(text.substr(at)).size);
  return std::string(text.substr(0, at));
}

// The last `count` characters of text.
std::string lastCharacters(std::string_view text, std::size_t count) {
  std::size_t total = codePointCount(text);
  if (count >= total) return std::string(text);
  std::size_t at = 0;
  for (std::size_t n = 0; n < total - count; ++n) at += static_cast<std::size_t>(decodeUtf8(text.substr(at)).size);
  return std::string(text.substr(at));
}

// The form with the path put in, in at most `room` characters: the whole
// path, or "..." and its end. Nothing when it cannot fit.
std::optional<std::string> fillForm(const std::string& form, std::string_view path, std::size_t room) {
  const auto slot = form.find(pathSlot);
  if (slot == std::string::npos) {
    if (codePointCount(form) <= room) return form;
    return std::nullopt;
  }
  const std::string before = form.substr(0, slot);
  const std::string after = form.substr(slot + pathSlot.size());
  const std::size_t fixed = codePointCount(before) + codePointCount(after);
  if (fixed >= room) return std::nullopt;
  const std::size_t left = room - fixed;
  const std::size_t pathLength = codePointCount(path);
  if (pathLength <= left) return before + std::string(path) + after;
  if (left < 3 + shortestPathTail) return std::nullopt;
  return before + "..." + lastCharacters(path, left - 3) + after;
}

}  // namespace

std::string progressLine(const ProgressFigures& f, std::string_view path, bool debug) {
  return fittedProgressLine(f, path, debug, 0);
}

std::string fittedProgressLine(const ProgressFigures& f, std::string_view path, bool debug, int columns) {
  const std::vector<std::string> forms = progressForms(progressTexts(f), debug);
  std::string full = forms.front();
  if (auto slot = full.find(pathSlot); slot != std::string::npos) full.replace(slot, pathSlot.size(), path);
  // The last column stays free: a character there leaves some terminals
  // waiting to wrap, and the next "\r" would then start a new row.
  std::string line = "\r";
  if (columns <= 0 || codePointCount(full) < static_cast<std::size_t>(columns)) return line.append(full);
  const auto room = static_cast<std::size_t>(columns - 1);
  for (const std::string& form : forms) {
    if (std::optional<std::string> filled = fillForm(form, path, room)) return line.append(*filled);
  }
  return line.append(firstCharacters(forms.back(), room));
}

std::string progressLineForTerminal(const ProgressFigures& figures, std::string_view path, bool debug) {
  return fittedProgressLine(figures, path, debug, terminalColumns(STDOUT_FILENO));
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
