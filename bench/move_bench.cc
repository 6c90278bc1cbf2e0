// move-bench: moves files into a directory with tavix's own moveFile, so the
// benchmark can time the cross-device fallback that keeping unmerged shards
// takes when the output directory lies on another file system.
//
//   move-bench DESTDIR FILE...
//
// Prints nothing on success; on a failure prints the error and exits with 1.
#include <cstdio>
#include <string>

#include "common/paths.h"
#include "finalize/files.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: move-bench DESTDIR FILE...\n");
    return 2;
  }
  const std::string dest = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string src = argv[i];
    auto status = tavix::finalize::moveFile(src, tavix::joinPath(dest, tavix::baseName(src)));
    if (!status) {
      std::fprintf(stderr, "move-bench: %s\n", status.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
