// libFuzzer entry for the GGUF header reader: any bytes, read as a file,
// must give facts or a fault, never a crash, and facts whose tensors all lie
// inside the file. Built and run by tests/fuzz/run-gguf-reader (clang only).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/fd.h"
#include "gguf/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz", 0);
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (tavix::pwriteAll(fd, reinterpret_cast<const char*>(data), size, 0).error != 0) std::abort();
  auto facts = tavix::gguf::readModel(fd, size);
  if (facts.ok()) {
    for (const auto& t : facts->tensors) {
      if (facts->dataOffset + t.offset + t.bytes > size) std::abort();
    }
  }
  return 0;
}
