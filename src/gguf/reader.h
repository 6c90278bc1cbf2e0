// A reader of a GGUF model's header: magic, version, metadata, tensor infos
// and where each tensor's bytes lie, read through a descriptor without
// reading any tensor data. Every count and length in the file is checked
// against the bytes that remain before anything is allocated for it, so a
// hostile header costs no more memory than the file's own size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavix::gguf {

// The alignment of tensor data when general.alignment is absent.
inline constexpr std::uint64_t defaultAlignment = 32;
// Tensor names are shorter than this, as loaders keep them in fixed buffers.
inline constexpr std::size_t maxNameLength = 64;
// Tensors have at most this many dimensions.
inline constexpr std::uint32_t maxDimensions = 4;

struct TensorInfo {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t elements = 0;
  std::uint64_t offset = 0;  // from the start of the data section
  std::uint64_t bytes = 0;
};

// What a valid file's header says.
struct Facts {
  std::uint32_t version = 0;
  std::uint64_t alignment = defaultAlignment;
  std::optional<std::string> architecture;     // general.architecture
  std::optional<std::uint64_t> contextLength;  // <architecture>.context_length
  std::uint64_t parameters = 0;                // the tensors' element counts added up
  std::optional<std::uint64_t> splitNo, splitCount, splitTensorsCount;
  std::uint64_t dataOffset = 0;  // where the data section begins in the file
  std::vector<TensorInfo> tensors;
};

// The first thing wrong with a file, and the byte where it was found.
struct Fault {
  std::uint64_t offset = 0;
  std::string reason;  // control characters of the file's own texts escaped
  // "REASON (at byte N)".
  std::string message() const;
};

// True when the file behind fd begins with the four bytes "GGUF"; false
// when it does not or cannot be read.
bool hasMagic(int fd);

// Reads the header of the size-byte file behind fd (with pread: the file's
// position is not used) and checks that it describes a model a loader can
// map: version 2 or 3, known value and tensor types, a power-of-two
// alignment, tensor names shorter than 64 bytes and unique, at most 4
// dimensions, offsets aligned, and every tensor's bytes inside the file
// without overlapping another's. Returns the first fault otherwise.
Result<Facts, Fault> readModel(int fd, std::uint64_t size);

// readModel on the file at path (opened without following a final link);
// a file that cannot be opened is a fault at byte 0 with the system's reason.
Result<Facts, Fault> readModelFile(const std::string& path);
// hasMagic for the file at path; false when it cannot be opened.
bool hasMagicFile(const std::string& path);

// The bytes of one block and the elements it holds for a tensor type;
// nothing for a type the format does not (or no longer) define.
struct TypeSize {
  std::uint64_t blockElements;
  std::uint64_t blockBytes;
};
std::optional<TypeSize> typeSize(std::uint32_t type);

}  // namespace tavix::gguf
