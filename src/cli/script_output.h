// Output for scripts (TAVIX_FORMAT=json): one JSON document on standard
// output, every other line on standard error, and no question asked.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/records.h"
#include "common/result.h"

namespace tavix {

enum class OutputFormat { Text, Json };

// TAVIX_FORMAT's value: unset, empty or "text" give Text, "json" gives Json.
// Fails with a message naming any other value.
Result<OutputFormat> outputFormatSetting(const std::optional<std::string>& value);

// Keys stay in the order they are written, so the document reads as the
// README shows it.
using JsonDocument = nlohmann::ordered_json;

// In JSON mode, keeps the real standard output for the document and points
// descriptor 1 at standard error, so that every line the run prints (and the
// merge tool's output) goes there. Nothing changes in text mode.
class ScriptOutput {
 public:
  explicit ScriptOutput(OutputFormat format);
  ScriptOutput(const ScriptOutput&) = delete;
  ScriptOutput& operator=(const ScriptOutput&) = delete;

  bool json() const { return format_ == OutputFormat::Json; }
  // Writes the document and a line feed to the kept standard output, once;
  // later calls and text mode write nothing. Any thread may call it: the
  // first document is written whole, and the others wait for it.
  void emit(const JsonDocument& document);

  // Keeps the document an interrupt that ends the process now would leave,
  // for emitInterrupted; the run replaces it as it learns more.
  void keepForInterrupt(JsonDocument document);
  // Writes the kept document as emit does (nothing when none was kept): for
  // the interrupt watcher's thread, just before it ends the process.
  void emitInterrupted();

 private:
  void emitLocked(const JsonDocument& document);

  OutputFormat format_;
  UniqueFd document_;
  std::mutex mutex_;  // the document written once, whichever thread ends the run
  bool emitted_ = false;
  std::optional<JsonDocument> onInterrupt_;
};

// One quant of the table for the document: its number, name, label, kind,
// size and files, each with its size and digest (null when none is known).
JsonDocument quantDocument(int number, const Quant& quant, const FileHashes& fileHashes, const FileSizes& fileSizes);

}  // namespace tavix
