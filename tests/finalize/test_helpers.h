// Small fixtures shared by the finalization tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/process.h"

namespace tavix::testing {

// Runs the test body in another working directory, restoring it afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Names in a directory, sorted, hidden ones included.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavix::testing
