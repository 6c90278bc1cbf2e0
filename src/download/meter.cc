/*
 * Turns byte counts into a smoothed speed and a progress line on standard output. start() sets the
 * baselines, and update() goes on to show() only once progressInterval has passed. show() takes a
 * speed sample, prints a log line or a terminal line as the context asks, and moves the baselines
 * on for the next sample.
 */
#include "download/meter.h"

#include <cstdio>

#include "console/progress.h"

namespace tavix::download {

namespace {

constexpr double bytesPerMB = 1048576.0;

double seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

void printFlushed(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ProgressMeter::start(std::int64_t expected, std::int64_t present) {
  started_ = true;
  expected_ = expected;
  // Counting from the bytes already present keeps them out of the first sample: with 100 MB
  // present and 110 MB one second later, the speed is 10 MB/s, not 110.
  bytesAtLastUpdate_ = present;
  lastUpdate_ = context_.clock.now();
  fileStart_ = lastLog_ = lastUpdate_;
}

void ProgressMeter::update(std::int64_t written) {
  auto now = context_.clock.now();
  if (now - lastUpdate_ > progressInterval) show(now, written);
}

void ProgressMeter::show(std::chrono::steady_clock::time_point now, std::int64_t written) {
  double fileElapsed = seconds(now - fileStart_);
  if (fileElapsed > 0) {
    double interval = seconds(now - lastUpdate_);
    if (interval > 0) {
      double momentary = static_cast<double>(written - bytesAtLastUpdate_) / (interval * bytesPerMB);
      // The first nonzero sample is taken whole, and later ones weigh a twentieth: at 100 MB/s a
      // sample of 200 moves the figure to 105.
      speed_ = speed_ == 0 ? momentary : 0.05 * momentary + 0.95 * speed_;
    }
    ProgressFigures figures;
    figures.quantDone = quant_.downloaded + written;
    figures.quantTotal = quant_.total;
    figures.fileWritten = written;
    figures.fileExpected = expected_;
    figures.speed = speed_;
    figures.quantElapsed = seconds(now - quant_.start);
    figures.connections = connections_;
    // Once a cancel is requested the line stays as it is: the cancel's own
    // message and the question after it own the terminal.
    if (context_.progressLog) {
      // A log reads one line per interval, each on a row of its own.
      if (now - lastLog_ >= logProgressInterval) {
        lastLog_ = now;
        context_.cancel.drawUnlessRequested([&] {
          const std::string line = logProgressLine(figures, path_);
          printFlushed(context_.openRow ? context_.openRow->beforeMessage() + line : line);
        });
      }
    } else if (context_.progressLines) {
      context_.cancel.drawUnlessRequested([&] {
        const std::string line = painter_.paintForTerminal(figures, path_, context_.debugMode);
        printFlushed(context_.openRow ? context_.openRow->beforeProgress() + line : line);
      });
    }
  }
  // Moves on even when nothing was printed, so a sample never spans the longer gap between two log
  // lines.
  lastUpdate_ = now;
  bytesAtLastUpdate_ = written;
}

}  // namespace tavix::download
