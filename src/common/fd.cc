/*
 * Implements closing for the descriptor owner and the transfer loops. Both writers share writeLoop
 * and differ only in the system call they pass in; the two readers make a single transfer and
 * repeat it only when a signal interrupts it.
 */
#include "common/fd.h"

#include <unistd.h>

#include <cerrno>

namespace tavix {

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Ownership is given up before the close, so a failed close is not repeated on a number that may
  // already belong to another file.
  int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

namespace {

// The loop of both writers: put(done) writes from byte `done` on and returns
// what write(2) returns.
template <typename Put>
WriteOutcome writeLoop(std::size_t size, Put put) {
  WriteOutcome out;
  while (out.written < size) {
    ssize_t n = put(out.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return out;
    }
    if (n == 0) {
      // A return of 0 sets no errno and makes no progress; without this stop the loop could spin
      // for ever.
      out.error = EIO;
      return out;
    }
    out.written += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

WriteOutcome writeAll(int fd, const char* data, std::size_t size) {
  return writeLoop(size, [&](std::size_t done) { return ::write(fd, data + done, size - done); });
}

WriteOutcome pwriteAll(int fd, const char* data, std::size_t size, off_t offset) {
  return writeLoop(size, [&](std::size_t done) {
    return ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
  });
}

ssize_t preadSome(int fd, char* buffer, std::size_t size, off_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace tavix
