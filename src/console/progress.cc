#include "console/progress.h"

#include <fmt/format.h>

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"
#include "console/format.h"
#include "console/rows.h"
#include "console/terminal.h"

namespace tavix {

namespace {

constexpr double bytesPerMB = 1048576.0;
constexpr double bytesPerGB = 1e9;

// The figures of one progress line as texts.
struct ProgressTexts {
  std::string overall, file, done, total, speed, fileETA, totalETA;
  std::string shortSpeed;  // the speed without its padding
  std::string over;        // " over N connections", or empty for one
  std::string count;       // " (N conn)", or empty for one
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
  t.shortSpeed = fmt::format("{:.2f}", f.speed);
  if (f.connections > 1) {
    t.over = fmt::format(" over {} connections", f.connections);
    t.count = fmt::format(" ({} conn)", f.connections);
  }
  return t;
}

// Shorter and shorter forms of a line, the least useful figures dropped first.
// "{path}" stands for the file's path, which may be shortened to its end.
std::vector<std::string> progressForms(const ProgressTexts& t, bool debug) {
  if (debug) {
    // The speed and the connection count are what --debug is read for:
    // they stay until only the shares fit.
    return {
        fmt::format("Downloading {{path}}... [Overall: {} | File: {}] {} MB/s{} (File ETA: {} | Total ETA: {})",
                    t.overall, t.file, t.speed, t.over, t.fileETA, t.totalETA),
        fmt::format("Downloading {{path}}... [Overall: {} | File: {}] {} MB/s{}, ETA: {}", t.overall, t.file,
                    t.shortSpeed, t.count, t.totalETA),
        fmt::format("{{path}} [Overall: {} | File: {}] {} MB/s{}, ETA: {}", t.overall, t.file, t.shortSpeed, t.count,
                    t.totalETA),
        fmt::format("{{path}} [{} | {}] {} MB/s{}", t.overall, t.file, t.shortSpeed, t.count),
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

// The longest start of text that takes at most `columns` columns.
std::string firstColumns(std::string_view text, std::size_t columns) {
  std::size_t at = 0, used = 0;
  while (at < text.size()) {
    Utf8Char ch = decodeUtf8(text.substr(at));
    const auto w = static_cast<std::size_t>(columnWidth(ch));
    if (used + w > columns) break;
    used += w;
    at += static_cast<std::size_t>(ch.size);
  }
  return std::string(text.substr(0, at));
}

// The longest end of text that takes at most `columns` columns.
std::string lastColumns(std::string_view text, std::size_t columns) {
  std::size_t at = 0, total = textColumns(text);
  while (total > columns && at < text.size()) {
    Utf8Char ch = decodeUtf8(text.substr(at));
    total -= static_cast<std::size_t>(columnWidth(ch));
    at += static_cast<std::size_t>(ch.size);
  }
  return std::string(text.substr(at));
}

// The form with the path put in, in at most `room` columns: the whole path,
// or "..." and its end. Nothing when it cannot fit.
std::optional<std::string> fillForm(const std::string& form, std::string_view path, std::size_t room) {
  const auto slot = form.find(pathSlot);
  if (slot == std::string::npos) {
    if (textColumns(form) <= room) return form;
    return std::nullopt;
  }
  const std::string before = form.substr(0, slot);
  const std::string after = form.substr(slot + pathSlot.size());
  const std::size_t fixed = textColumns(before) + textColumns(after);
  if (fixed >= room) return std::nullopt;
  const std::size_t left = room - fixed;
  if (textColumns(path) <= left) return before + std::string(path) + after;
  if (left < 3 + shortestPathTail) return std::nullopt;
  return before + "..." + lastColumns(path, left - 3) + after;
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
  if (columns <= 0 || textColumns(full) < static_cast<std::size_t>(columns)) return line.append(full);
  const auto room = static_cast<std::size_t>(columns - 1);
  for (const std::string& form : forms) {
    if (std::optional<std::string> filled = fillForm(form, path, room)) return line.append(*filled);
  }
  return line.append(firstColumns(forms.back(), room));
}

std::string logProgressLine(const ProgressFigures& f, std::string_view path) {
  const ProgressTexts t = progressTexts(f);
  std::string line = fmt::format("Progress {}: ", escapeControls(path));
  if (f.fileExpected > 0) {
    line += fmt::format("{} ({} of {})", trimSpace(t.file), formatSizeSI(f.fileWritten), formatSizeSI(f.fileExpected));
  } else {
    line += formatSizeSI(f.fileWritten);
  }
  line += fmt::format(", {} MB/s, ETA {}", t.shortSpeed, t.fileETA);
  if (f.quantTotal > f.fileExpected) line += fmt::format("; overall {}, ETA {}", trimSpace(t.overall), t.totalETA);
  return line + "\n";
}

Result<ProgressStyle> progressStyleSetting(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "live") return ProgressStyle::Live;
  if (*value == "lines") return ProgressStyle::Lines;
  return errorf("TAVIX_PROGRESS must be live or lines, not {}", quote(*value));
}

std::string ProgressPainter::paint(std::string_view line, int columns) {
  std::string_view text = line;
  if (text.starts_with('\r')) text.remove_prefix(1);
  std::vector<int> widths = columnWidths(text);
  const bool first = !drawn_;
  const bool resized = columns != columns_;
  const bool shorter = columnsOf(widths_) > columnsOf(widths);
  const std::vector<int> last = std::exchange(widths_, std::move(widths));
  drawn_ = true;
  columns_ = columns;
  if (columns <= 0 || first || (!resized && !shorter)) return std::string(line);
  // The cursor stands after the last line; on a narrower terminal that line
  // may now wrap onto rows below its first one.
  const std::size_t up = placeOnRows(last, static_cast<std::size_t>(columns)).back().row;
  std::string out = "\r";
  if (up > 0) out += fmt::format("\033[{}A", up);
  out += up > 0 ? "\033[J" : "\033[K";
  out += text;
  return out;
}

std::string ProgressPainter::paintForTerminal(const ProgressFigures& figures, std::string_view path, bool debug) {
  const int columns = terminalColumns(STDOUT_FILENO);
  return paint(fittedProgressLine(figures, path, debug, columns), columns);
}

std::string OpenRow::beforeProgress() {
  const State was = state_.exchange(State::Progress);
  return terminal_ && was == State::Message ? "\n" : "";
}

std::string OpenRow::beforeMessage() {
  const State was = state_.exchange(State::Closed);
  return terminal_ && was != State::Closed ? "\n" : "";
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
