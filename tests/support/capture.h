// Sends this process's standard output into a temporary file while alive, so
// a test can read what the code under test printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tavix::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything printed so far; capturing goes on.
  std::string text() {
    if (file_ == nullptr) return text_;
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  // Stops capturing and returns everything printed.
  std::string finish() {
    if (file_ == nullptr) return text_;
    text_ = text();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

}  // namespace tavix::testing
