/*
 * Tries to read a finished download as a GGUF model and turns a failure into an error or a printed
 * warning. checkFinishedModel only decides; refuseBrokenModel calls it and does the printing.
 */
#include "download/model_check.h"

#include "common/text.h"
#include "download/meter.h"
#include "gguf/reader.h"

namespace tavix::download {

// Name and size are tested before the descriptor is read, so a file of 3 bytes is Fine without a
// look at its content.
ModelCheck checkFinishedModel(int fd, std::int64_t size, const std::string& path, bool digestMatched) {
  // Test data and other formats named .gguf are not ours to judge.
  if (!endsWith(path, ".gguf") || size < 4 || !gguf::hasMagic(fd)) return {};
  auto facts = gguf::readModel(fd, static_cast<std::uint64_t>(size));
  if (facts.ok()) return {};
  const std::string reason = facts.error().message();
  if (digestMatched) {
    return {ModelCheck::Verdict::Warn,
            "Warning: " + escapeControls(path) + " does not read as a GGUF model: " + reason};
  }
  return {ModelCheck::Verdict::Refuse, "not a valid GGUF file: " + reason};
}

std::optional<std::string> refuseBrokenModel(const DownloadContext& context, int fd, std::int64_t size,
                                             const std::string& path, bool digestMatched) {
  ModelCheck check = checkFinishedModel(fd, size, path, digestMatched);
  switch (check.verdict) {
    case ModelCheck::Verdict::Fine:
      return std::nullopt;
    case ModelCheck::Verdict::Refuse:
      return std::move(check.text);
    case ModelCheck::Verdict::Warn:
      printFlushed((context.openRow ? context.openRow->beforeMessage() : std::string()) + check.text + "\n");
      return std::nullopt;
  }
  // The switch returns for each of the three verdicts; a value outside the enum would end here and
  // let the file pass.
  return std::nullopt;
}

}  // namespace tavix::download
