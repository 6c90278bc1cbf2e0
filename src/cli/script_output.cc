/*
 * Keeps one JSON document apart from everything else a run prints. The constructor saves a
 * duplicate of the real standard output and then points descriptor 1 at standard error, so it has
 * to run before lines meant for standard error are printed. Both public ways of writing take the
 * mutex and meet in emitLocked, where emitted_ lets only the first document through. quantDocument
 * just builds JSON and touches none of that state.
 */
#include "cli/script_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "common/text.h"

namespace tavix {

Result<OutputFormat> outputFormatSetting(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "text") return OutputFormat::Text;
  if (*value == "json") return OutputFormat::Json;
  return errorf("TAVIX_FORMAT must be text or json, not {}", quote(*value));
}

ScriptOutput::ScriptOutput(OutputFormat format) : format_(format) {
  if (!json()) return;
  // Text still in the stdio buffer belongs to the old descriptor 1; flushed after the dup2 it
  // would land on standard error.
  std::fflush(stdout);
  document_ = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  // Without a second descriptor the lines stay where they were; the document
  // still comes last.
  if (document_) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void ScriptOutput::emit(const JsonDocument& document) {
  std::lock_guard lock(mutex_);
  emitLocked(document);
}

void ScriptOutput::keepForInterrupt(JsonDocument document) {
  if (!json()) return;
  std::lock_guard lock(mutex_);
  onInterrupt_ = std::move(document);
}

void ScriptOutput::emitInterrupted() {
  std::lock_guard lock(mutex_);
  if (onInterrupt_) emitLocked(*onInterrupt_);
}

void ScriptOutput::emitLocked(const JsonDocument& document) {
  if (!json() || emitted_) return;
  // Set before the write, so a failed write is not repeated and no second document follows part of
  // a first.
  emitted_ = true;
  std::fflush(stdout);
  // Server texts may hold any byte: invalid UTF-8 is replaced, not thrown on.
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)writeAll(document_ ? document_.get() : STDOUT_FILENO, text.data(), text.size());
}

JsonDocument quantDocument(int number, const Quant& quant, const FileHashes& fileHashes, const FileSizes& fileSizes) {
  JsonDocument files = JsonDocument::array();
  for (const std::string& path : quant.Files) {
    const std::string digest = digestOf(fileHashes, path);
    // A path without a known size is listed with 0, while an unknown digest becomes null.
    auto size = fileSizes.find(path);
    files.push_back({{"path", path},
                     {"size", size == fileSizes.end() ? 0 : size->second},
                     {"sha256", digest.empty() ? JsonDocument() : JsonDocument(digest)}});
  }
  return {{"number", number},
          {"name", quant.Name},
          {"quant", quant.QuantType.empty() ? "-" : quant.QuantType},
          {"type", quant.Type.empty() ? modelType::standard : quant.Type},
          {"size", quant.TotalSize},
          {"files", std::move(files)}};
}

}  // namespace tavix
