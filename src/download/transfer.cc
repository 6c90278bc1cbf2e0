#include "download/transfer.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/path_safety.h"
#include "common/paths.h"
#include "common/text.h"
#include "download/file_loop.h"
#include "download/meter.h"
#include "download/policy.h"
#include "hub/hints.h"

namespace tavix::download {

namespace {

// The line that says what the next attempt waits for, with any advice on a
// row of its own after it: no printed line holds a line break.
std::string retryLine(const AttemptAction& action, int attempts, const std::string& path, const std::string& error) {
  using Line = AttemptAction::Line;
  switch (action.line) {
    case Line::Retry:
      return fmt::format("\nRetry {}/{} for {}... (waiting {}s)", action.number, attempts, path, action.wait.count());
    case Line::HubAsked:
      return fmt::format("\nRetry {}/{} for {}... (the hub asked to wait {}s)", action.number, attempts, path,
                         action.wait.count());
    case Line::Continuing:
      break;
  }
  auto [text, advice] = hub::splitAdvice(error);
  std::string line =
      fmt::format("\nContinuing {} after: {} (waiting {}s)", path, escapeControls(text), action.wait.count());
  if (!advice.empty()) line += "\n" + escapeControls(advice);
  return line;
}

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
  PolicySettings settings = filePolicySettings(context, pieces, knownSize);
  FilePolicy policy(settings, context.clock.now());

  bool first = true;
  bool changed = false;  // an answer came from another version of the file
  for (;;) {
    const FileJob file{path, dest, request, expectedDigest, knownSize, first, &policy};
    first = false;
    AttemptOutcome outcome = makeFileAttempt(context, file, quant, pieces ? Way::Pieces : Way::Stream)->run();
    if (outcome.next == AttemptOutcome::Next::Stream) {
      // The pieces cannot be tied to one version of the file: one stream
      // from byte 0, in this same attempt, which keeps nothing.
      pieces = false;
      settings.pieces = false;
      policy = FilePolicy(settings, context.clock.now());
      outcome = makeFileAttempt(context, file, quant, Way::Stream)->run();
    }
    if (outcome.next == AttemptOutcome::Next::Done) {
      if (context.openRow) context.openRow->closed();  // the overall line follows on a row of its own
      return outcome.written;
    }
    // Advice about the set-up is for a hub that never answered: one that
    // served the listing a moment ago is only out of reach for now.
    if (context.hubAnswered) outcome.error = hub::splitAdvice(outcome.error).first;
    if (outcome.next == AttemptOutcome::Next::Stop) return Error{outcome.error};
    changed = changed || outcome.fileChanged;
    if (changed && !expectedDigest.empty() && outcome.cause == ExchangeEnd::WrongAnswer &&
        outcome.error == "hash mismatch or computation error") {
      // Another version was pushed meanwhile: fetching it again would not
      // bring the one the listing names.
      return Error{"the file changed on the server during the download: it no longer has the listed digest"};
    }
    const AttemptAction action = policy.attemptEnded({.error = outcome.error,
                                                      .cause = outcome.cause,
                                                      .hubWait = outcome.hubWait,
                                                      .progressed = outcome.progressed,
                                                      .localFailure = outcome.localFailure},
                                                     context.clock.now());
    if (action.giveUp) return Error{action.error};
    printFlushed(retryLine(action, settings.attempts, path, outcome.error));
    if (context.openRow) context.openRow->messageLeftOpen();
    if (!context.clock.sleep(action.wait, context.cancel)) return Error{"download cancelled"};
  }
}

}  // namespace tavix::download
