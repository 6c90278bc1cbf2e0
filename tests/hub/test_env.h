// Small helpers shared by the hub tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/environment.h"

namespace tavix::testing {

// The run's environment holding exactly these variables (a nullopt value
// leaves the variable unset), whatever the test machine has set.
inline Environment environmentOf(const std::map<std::string, std::optional<std::string>>& values) {
  std::map<std::string, std::string, std::less<>> set;
  for (const auto& [name, value] : values)
    if (value) set.emplace(name, *value);
  return Environment(std::move(set));
}

}  // namespace tavix::testing
