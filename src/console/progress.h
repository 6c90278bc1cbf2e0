// The texts of download progress: the live line redrawn while a file streams
// in and the overall line printed after each file. Pure but for the ones that
// ask the terminal for its width; none can fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavix {

// What the live line shows, as numbers.
struct ProgressFigures {
  std::int64_t quantDone = 0;     // bytes of the quant done, this file's so far included
  std::int64_t quantTotal = 0;    // the quant's size; 0 when unknown
  std::int64_t fileWritten = 0;   // bytes of this file so far
  std::int64_t fileExpected = 0;  // this file's announced length; 0 when unknown
  double speed = 0;               // smoothed, in MB/s of 1,048,576 bytes
  double quantElapsed = 0;        // seconds since the quant started
  int connections = 0;            // the file's bytes come over this many; shown with debug when more than 1
};

// "\rOverall: ..." with the quant's share, figures in GB, speed and total ETA;
// with debug, "\rDownloading PATH... [Overall: ... | File: ...] ..." with both
// ETAs (and "over N connections" after the speed when more than one carry
// the file). An ETA is "---" while it cannot be known; an unknown total shows
// 0.0%.
std::string progressLine(const ProgressFigures& figures, std::string_view path, bool debug);

// The same line made to fit a terminal of `columns` columns: when it would
// not fit in columns - 1, the least useful figures are dropped first (the
// sizes, then the speed; with debug the file's ETA and the labels, then the
// ETA, the speed and the connection count), a long path is shortened to "..." and its end, and what is left is cut.
// Unchanged when columns is 0 (unknown) or it fits. Columns are counted per
// character (a wide one takes two).
std::string fittedProgressLine(const ProgressFigures& figures, std::string_view path, bool debug, int columns);

// A progress line for a log, ended by a line feed and holding no carriage
// return: "Progress PATH: P% (DONE of SIZE), S MB/s, ETA T", the file's
// figures (its bytes alone while its size is unknown), followed by the
// quant's share and ETA when the quant holds more than this file.
std::string logProgressLine(const ProgressFigures& figures, std::string_view path);

// How progress is shown: the live line redrawn in place, or lines for a log.
enum class ProgressStyle { Live, Lines };

// TAVIX_PROGRESS's value: unset, empty or "live" give Live, "lines" gives
// Lines. Fails with a message naming any other value.
Result<ProgressStyle> progressStyleSetting(const std::optional<std::string>& value);

// Draws the live lines of one file on one row: remembers the line it drew
// last and the terminal's width then, so that a shorter line or a resized
// window leaves nothing of the one before. Whatever else is printed on that
// row ends its use: a new row needs a new painter.
class ProgressPainter {
 public:
  // The bytes that replace the last line with `line` (a live line: "\r" and
  // its text) on a terminal of `columns` columns (0: unknown). `line` itself
  // for the first line, at an unknown width, and while the width stays and no
  // line is shorter than the one before. Otherwise "\r", then "\033[NA" up
  // to the first of the rows the last line occupies at this width, as a
  // terminal that re-wraps its rows shows it, "\033[J" (or "\033[K" when it
  // takes one row) to clear it, then the text.
  std::string paint(std::string_view line, int columns);

  // The live line for these figures, fitted to the width of standard output
  // read now (0 when that is no terminal), as paint gives it.
  std::string paintForTerminal(const ProgressFigures& figures, std::string_view path, bool debug);

 private:
  bool drawn_ = false;
  int columns_ = 0;
  std::vector<int> widths_;  // column widths of the last line's characters
};

// What stands on the terminal's last row after a line printed without its
// line end: a live progress line, or a message such as a retry line. A
// message printed next starts a row of its own instead of going on on that
// row, and a progress line does not overwrite a message. At a terminal only:
// through a pipe every byte stays as it is. One per run; the download's
// threads draw one at a time.
class OpenRow {
 public:
  explicit OpenRow(bool terminal) : terminal_(terminal) {}

  // What goes before a live line about to be drawn: "\n" when a message's row
  // stands open at a terminal, else nothing. The live line's row is open then.
  std::string beforeProgress();
  // What goes before a message that does not begin with a line end of its
  // own and ends with one: "\n" when any row stands open at a terminal, else
  // nothing. The row is closed then.
  std::string beforeMessage();
  // A message was printed without its line end.
  void messageLeftOpen() { state_ = State::Message; }
  // What stands on the row is ended, or is about to be by a line that begins
  // with a line end: the next line starts a row of its own.
  void closed() { state_ = State::Closed; }

 private:
  enum class State { Closed, Progress, Message };
  const bool terminal_;
  std::atomic<State> state_{State::Closed};
};

// "\nOverall: DONE / TOTAL (P%)\n" after a file. With an unknown total there is
// no share to show: 0.0%, and 100.0% once the quant's last file is in.
std::string overallLine(std::int64_t finished, std::int64_t total, bool lastFile);

}  // namespace tavix
