// The environment variables a run depends on, as the run found them when it
// started. Captured once at the top (by the command-line front end) and handed
// down, so nothing below reads the process environment and tests pass the
// values they want.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavix {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}

  // The variable's value when it is set (possibly empty); nothing otherwise.
  std::optional<std::string> get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // The variable's value; empty when it is not set.
  std::string value(std::string_view name) const { return get(name).value_or(""); }
  // The value of the first of the names that is set and not empty.
  std::string first(std::initializer_list<std::string_view> names) const {
    for (auto name : names)
      if (auto v = value(name); !v.empty()) return v;
    return "";
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace tavix
