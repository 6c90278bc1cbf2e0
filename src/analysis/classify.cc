/*
 * Sorts files by words in their lower-cased path and derives labels and output names from them.
 * classifyFile tries the kinds in a fixed order and the first hit wins; classOf then turns the
 * kind into its tag and prefix. That prefix comes back through Quant to getOutputFileName, while
 * extractQuant reads the label from a name with the shared pattern.
 */
#include "analysis/classify.h"

#include "common/paths.h"
#include "common/text.h"

namespace tavix {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Draft kinds marked by a word: a file named after it, a directory of that
// name, or the word joined to the file name by "-" or "_".
bool markedAs(std::string_view path, std::string_view base, const std::string& word) {
  return startsWith(base, word + "-") || startsWith(base, word + "_") || contains(path, "/" + word + "/") ||
         startsWith(path, word + "/") || contains(base, "-" + word) || contains(base, "_" + word);
}

FileClass classOf(const ModelType& type) {
  if (type == modelType::standard) return {type, "", ""};
  if (type == modelType::mmproj) return {type, " [mmproj]", "mmproj-"};
  if (type == modelType::draft) return {type, " [draft]", "draft-"};
  return {type, " [draft:" + type + "]", type + "-"};
}

}  // namespace

FileClass classifyFile(std::string_view rawPath) {
  const std::string path = toLower(rawPath);
  const std::size_t slash = path.rfind('/');
  // A view into path, so path has to stay alive and unchanged while base is in use.
  const std::string_view base =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);

  if (contains(path, "mmproj")) return classOf(modelType::mmproj);
  // These come before the general draft test below, so a path that also says "draft" keeps its
  // more exact kind.
  for (const ModelType* type : {&modelType::mtp, &modelType::dspark, &modelType::dflash}) {
    if (markedAs(path, base, *type)) return classOf(*type);
  }
  if (contains(path, "draft") || contains(path, "speculative")) return classOf(modelType::draft);
  return classOf(modelType::standard);
}

const RE2& quantPattern() {
  static const RE2 pattern(
      R"((?i)(?:[-_.])(UD-[A-Za-z0-9_]+|IQ[0-9]_[A-Za-z0-9_]+|Q[0-9]_[A-Za-z0-9_]+|Q[0-9]_[0-9]+|Q[0-9]_K|BF16|FP16|F16|F32|FP32|FP8(?:_[A-Za-z0-9_]+)?|TQ[0-9]_[0-9]+)(?:$|\.gguf))");
  return pattern;
}

std::string extractQuant(std::string_view name) {
  // Only the exact lower-case ending is dropped here; any other spelling is
  // absorbed by the pattern's own case-insensitive ".gguf".
  if (endsWith(name, ".gguf")) name.remove_suffix(5);
  std::string label;
  // The match is leftmost, so "model-UD-Q4_K_XL" gives "UD-Q4_K_XL" and not just "Q4_K_XL".
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), quantPattern(), &label)) {
    return "-";
  }
  return toUpper(label);
}

std::string getOutputFileName(const Quant& quant) {
  std::string name = toLower(baseName(quant.Name));
  if (endsWith(name, ".gguf")) name.resize(name.size() - 5);
  const std::string& prefix = quant.Prefix;
  if (!prefix.empty()) {
    std::string_view stem = prefix;
    if (stem.back() == '-') stem.remove_suffix(1);
    // With prefix "mmproj-", "vision-f16" becomes "mmproj-vision-f16", while "vision-mmproj-f16"
    // stays as it is.
    if (!startsWith(name, prefix) && !contains(name, stem)) name = prefix + name;
  }
  return name + ".gguf";
}

}  // namespace tavix
