// Warnings of one kind that a hostile listing could repeat by the million:
// the first few are printed word for word, the rest only counted.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

class RepeatedWarning {
 public:
  // Lines kept word for word; the others are counted.
  static constexpr std::size_t shown = 3;

  void add(std::string line) {
    if (lines_.size() < shown) {
      lines_.push_back(std::move(line));
    } else {
      ++more_;
    }
  }
  bool empty() const { return lines_.empty(); }

  // Prints the kept lines, then one line made of `more` with the count of the
  // others in place of its "{}", when there were others.
  void print(std::string_view more) const {
    for (const std::string& line : lines_) fmt::print("{}\n", line);
    if (more_ > 0) fmt::print(fmt::runtime(more), more_);
    std::fflush(stdout);
  }

 private:
  std::vector<std::string> lines_;
  std::size_t more_ = 0;
};

}  // namespace tavix
