#include "download/transfer.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/path_safety.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/file_loop.h"
#include "download/meter.h"

namespace tavix::download {

namespace {

constexpr int maxAttempts = 3;

}  // namespace

Result<std::int64_t> downloadFileDirect(const DownloadContext& context, const std::string& repoID,
                                        const std::string& path, const std::string& downloadDir,
                                        const std::string& expectedDigest, std::int64_t knownSize,
                                        const QuantProgress& quant) {
  if (auto safe = sanitizeRemotePath(path); !safe) {
    return errorf("refusing to download unsafe file name {}: {}", quote(path), safe.error().message);
  }
  const std::string dest = joinPath(downloadDir, path);
  if (!pathWithinDir(downloadDir, dest)) {
    return errorf("refusing to download {}: destination {} escapes download directory", quote(path), quote(dest));
  }
  const hub::Request request = context.hub.request(hub::Method::Get, context.hub.resolveURL(repoID, path));
  bool pieces = knownSize > 0 && knownSize >= context.largeFrom;

  std::string lastError;
  std::optional<std::chrono::seconds> hubWait;  // what the last answer asked for
  bool progressed = false;                      // the last attempt kept more of the file
  bool first = true;
  // What ends a download is a lack of progress: an attempt that kept more of
  // the file does not use up one of the attempts.
  for (int attempt = 0; attempt < maxAttempts;) {
    if (progressed) {
      // Going on where the last attempt stopped, after the hub's wait if it
      // asked for one.
      const std::chrono::seconds wait = hubWait.value_or(std::chrono::seconds(1));
      printFlushed(
          fmt::format("\nContinuing {} after: {} (waiting {}s)", path, escapeControls(lastError), wait.count()));
      if (context.openRow) context.openRow->messageLeftOpen();
      if (!context.clock.sleep(wait, context.cancel)) return Error{"download cancelled"};
    } else if (attempt > 0) {
      std::chrono::seconds wait(attempt);
      if (hubWait) {
        // A rate limit: the hub says when it will answer again.
        wait = *hubWait;
        printFlushed(fmt::format("\nRetry {}/{} for {}... (the hub asked to wait {}s)", attempt, maxAttempts, path,
                                 wait.count()));
      } else {
        // Back off a little longer each time so a brief hub or CDN hiccup passes.
        printFlushed(fmt::format("\nRetry {}/{} for {}... (waiting {}s)", attempt, maxAttempts, path, attempt));
      }
      if (context.openRow) context.openRow->messageLeftOpen();
      if (!context.clock.sleep(wait, context.cancel)) return Error{"download cancelled"};
    }

    const FileJob file{path, dest, request, expectedDigest, knownSize, first};
    first = false;
    AttemptOutcome outcome = makeFileAttempt(context, file, quant, pieces ? Way::Pieces : Way::Stream)->run();
    if (outcome.next == AttemptOutcome::Next::Stream) {
      // The pieces cannot be tied to one version of the file: one stream
      // from byte 0, in this same attempt.
      pieces = false;
      outcome = makeFileAttempt(context, file, quant, Way::Stream)->run();
    }
    if (outcome.next == AttemptOutcome::Next::Done) {
      if (context.openRow) context.openRow->closed();  // the overall line follows on a row of its own
      return outcome.written;
    }
    if (outcome.next == AttemptOutcome::Next::Stop) return Error{outcome.error};
    hubWait = outcome.hubWait;
    lastError = std::move(outcome.error);
    progressed = outcome.progressed;
    if (!progressed) ++attempt;
  }
  return errorf("download failed after {} retries: {}", maxAttempts, lastError);
}

}  // namespace tavix::download
