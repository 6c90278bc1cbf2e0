// The live progress line of one file: when to redraw it and the smoothed
// speed it shows, or for a log a line of the same figures now and then.
// Shared by the single-stream and the multi-connection transfer, so the line
// is drawn in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "console/progress.h"
#include "download/context.h"

namespace tavix::download {

// Writes text to standard output and flushes it at once.
void printFlushed(const std::string& text);

class ProgressMeter {
 public:
  ProgressMeter(const DownloadContext& context, const std::string& path, const QuantProgress& quant)
      : context_(context), path_(path), quant_(quant) {}

  // Starts the file's clock. expected is the file's size (0: unknown);
  // present counts bytes already on disk, which show in the figures but not
  // in the speed.
  void start(std::int64_t expected, std::int64_t present);
  bool started() const { return started_; }

  // Called after a write with the bytes of the file now on disk; redraws the
  // line when more than the progress interval has passed since the last time.
  void update(std::int64_t written);
  // Whether update() would redraw now, for a caller whose figure costs a
  // little to find.
  bool due() { return started_ && context_.clock.now() - lastUpdate_ > progressInterval; }
  // The connections the file's bytes come over now, for the debug line.
  void setConnections(int count) { connections_ = count; }

 private:
  void show(std::chrono::steady_clock::time_point now, std::int64_t written);

  const DownloadContext& context_;
  const std::string& path_;
  const QuantProgress& quant_;
  bool started_ = false;
  std::int64_t expected_ = 0;
  std::chrono::steady_clock::time_point fileStart_, lastUpdate_, lastLog_;
  std::int64_t bytesAtLastUpdate_ = 0;
  double speed_ = 0;
  int connections_ = 0;
  ProgressPainter painter_;
};

}  // namespace tavix::download
