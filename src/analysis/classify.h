// What a repository file is and what its quant and output file are called.
// Pure functions; safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/records.h"

namespace tavix {

// Kind of model a file belongs to, with the kind's label and file-name prefix.
struct FileClass {
  ModelType Type;
  std::string Tag;
  std::string Prefix;
};

// Decides the kind from the repository path; letter case never matters.
// Never fails: a path that matches no kind is "standard".
FileClass classifyFile(std::string_view path);

// The pattern that finds a quantisation label at the end of a quant's name.
// Compiled on first use; RE2 objects are safe to match from any thread.
const RE2& quantPattern();

// The upper-case quantisation label that ends the name (before an optional
// ".gguf"), or "-" when there is none.
std::string extractQuant(std::string_view name);

// Lower-case output file name ending in ".gguf", with the kind's prefix put
// in front unless the name already shows the kind.
std::string getOutputFileName(const Quant& quant);

}  // namespace tavix
