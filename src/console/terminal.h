// What the program needs to know about the terminal it draws on.
#pragma once

namespace tavix {

// Columns of the terminal on descriptor fd; 0 when fd is no terminal or the
// terminal does not say (a pipe, a file, a serial line without a size).
int terminalColumns(int fd);

}  // namespace tavix
