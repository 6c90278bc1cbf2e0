/*
 * Asks the kernel for a descriptor's window width through TIOCGWINSZ.
 */
#include "console/terminal.h"

#include <sys/ioctl.h>

namespace tavix {

int terminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace tavix
