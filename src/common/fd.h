// One owner for a file descriptor, and the read/write loops that every file
// operation needs (short transfers and EINTR retried in one place).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tavix {

// Owns a descriptor and closes it when it goes out of scope. close() is also
// callable explicitly, for callers that must know whether closing failed
// (a failed close may mean lost data).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes now; returns 0, or the errno of a failed close (the descriptor is
  // gone either way). Closing an empty owner succeeds.
  int close();

 private:
  void reset() { (void)close(); }
  int fd_ = -1;
};

// What a write loop achieved: the bytes written, and the errno that stopped
// it early (0 when everything was written).
struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;
};

// Writes all of data, retrying short writes and EINTR. A write that returns 0
// stops with EIO.
WriteOutcome writeAll(int fd, const char* data, std::size_t size);

// Writes all of data at offset, as writeAll does but with pwrite(), so
// several writers can fill one file at different places.
WriteOutcome pwriteAll(int fd, const char* data, std::size_t size, off_t offset);

// One pread() retried on EINTR: bytes read, 0 at end of input, -1 with errno set.
ssize_t preadSome(int fd, char* buffer, std::size_t size, off_t offset);

// One read() retried on EINTR: bytes read, 0 at end of input, -1 with errno set.
ssize_t readSome(int fd, char* buffer, std::size_t size);

}  // namespace tavix
