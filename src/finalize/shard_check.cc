/*
 * Decides whether a list of shards forms one GGUF model, and whether a merged file matches it. The
 * set check reads each shard in order, holding its name, position and split fields against each
 * other, and collects tensor names and a running total. That total is returned in the ShardSet,
 * which the merged-file check then needs for its own tensor count.
 */
#include "finalize/shard_check.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "common/paths.h"
#include "common/text.h"
#include "gguf/reader.h"

namespace tavix::finalize {

namespace {

// K and N of a shard name "...-KKKKK-of-NNNNN.gguf"; nothing when the name
// does not have that form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> shardNumbers(std::string_view name) {
  // The last "-of-" is taken, since the model's own name may hold one. In "m-00002-of-00003.gguf"
  // it is at 7, so k starts at 2, n at 11 and the ending at 16.
  const std::size_t of = name.rfind("-of-");
  if (of == std::string_view::npos || of < 6 || name[of - 6] != '-') return std::nullopt;
  const std::string_view k = name.substr(of - 5, 5);
  const std::string_view n = name.substr(of + 4, 5);
  if (name.substr(of + 9) != ".gguf") return std::nullopt;
  for (char c : std::string(k) + std::string(n)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::pair{std::stoull(std::string(k)), std::stoull(std::string(n))};
}

std::string shown(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("missing");
}

}  // namespace

Result<ShardSet> checkShardSet(const std::vector<std::string>& paths) {
  ShardSet set;
  // One shard with the magic is enough to have the whole set checked.
  for (const auto& path : paths) set.gguf = set.gguf || gguf::hasMagicFile(path);
  if (!set.gguf) return set;

  std::vector<gguf::Facts> shards;
  std::map<std::string, std::size_t> owner;  // tensor name -> shard index
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string name = escapeControls(baseName(paths[i]));
    const auto numbers = shardNumbers(baseName(paths[i]));
    // A name without the shard form is judged by its place in the list and the list's length.
    const std::uint64_t k = numbers ? numbers->first : i + 1;
    const std::uint64_t n = numbers ? numbers->second : paths.size();
    auto fault = [&](const std::string& reason) { return errorf("shard {} of {} ({}): {}", k, n, name, reason); };

    auto facts = gguf::readModelFile(paths[i]);
    if (!facts) return fault(facts.error().message());
    // A missing value compares unequal to any number, so it fails here too.
    if (facts->splitCount != n) return fault(fmt::format("split.count is {}, not {}", shown(facts->splitCount), n));
    if (facts->splitNo != k - 1) return fault(fmt::format("split.no is {}, not {}", shown(facts->splitNo), k - 1));
    // Catches gaps and repeats: if the second of three paths is named 00003-of-00003, k is 3 but i
    // + 1 is 2.
    if (k != i + 1 || n != paths.size()) {
      return fault(fmt::format("the set holds {} shards, this is number {} of {}", paths.size(), k, n));
    }
    for (const auto& tensor : facts->tensors) {
      // emplace keeps an existing entry, so at names the shard that held the tensor first, which
      // may be this same one.
      auto [at, added] = owner.emplace(tensor.name, i);
      if (!added) {
        return fault(fmt::format("tensor {} is also in shard {}", quote(tensor.name), at->second + 1));
      }
    }
    set.tensors += facts->tensors.size();
    shards.push_back(std::move(*facts));
  }
  // Needs a second pass, as the total is known only once the last shard is read.
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].splitTensorsCount != set.tensors) {
      return errorf("shard {} of {} ({}): split.tensors.count is {}, but the shards hold {} tensors", i + 1,
                    shards.size(), escapeControls(baseName(paths[i])), shown(shards[i].splitTensorsCount), set.tensors);
    }
  }
  return set;
}

Status checkMergedModel(const std::string& path, const ShardSet& shards) {
  if (!shards.gguf && !gguf::hasMagicFile(path)) return {};
  auto facts = gguf::readModelFile(path);
  if (!facts) return errorf("the merged file is not a valid GGUF: {}", facts.error().message());
  if (facts->tensors.size() != shards.tensors) {
    return errorf("the merged file is not a valid GGUF: it holds {} tensors, the shards {}", facts->tensors.size(),
                  shards.tensors);
  }
  return {};
}

}  // namespace tavix::finalize
