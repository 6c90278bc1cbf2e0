// What a finished model file must be before it gets its name: a file whose
// name ends in ".gguf" and that begins with "GGUF" has to read as a GGUF
// model a loader can map, so a cut or damaged file is caught here rather
// than when it is loaded. Other files are left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/context.h"

namespace tavix::download {

struct ModelCheck {
  enum class Verdict {
    Fine,    // not a GGUF file, or a valid one
    Refuse,  // not to be finalized: the attempt fails with `text`
    Warn,    // finalized, with `text` as a line of its own
  };
  Verdict verdict = Verdict::Fine;
  std::string text;
};

// The verdict on the finished file behind fd (size bytes, repository path
// `path`). A file that does not read as a model is refused with "not a valid
// GGUF file: REASON", unless its listed digest matched: the bytes are then
// the hub's own, and it is finalized with "Warning: PATH does not read as a
// GGUF model: REASON". Never fails: a file that cannot be read is refused
// (or warned about) with the read error as its reason.
ModelCheck checkFinishedModel(int fd, std::int64_t size, const std::string& path, bool digestMatched);

// Carries the verdict out for a file download: prints the warning on a row
// of its own (after a progress line) and returns the refusal's error, or
// nothing when the file may take its name.
std::optional<std::string> refuseBrokenModel(const DownloadContext& context, int fd, std::int64_t size,
                                             const std::string& path, bool digestMatched);

}  // namespace tavix::download
