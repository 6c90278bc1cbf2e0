// Builds GGUF files in memory for tests: metadata of every value type,
// tensor infos with their data laid out at aligned offsets, and the knobs a
// test needs to write a file that lies (counts, offsets, version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix::testing {

class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

  // Metadata pairs, in the order added.
  GgufWriter& string(const std::string& key, const std::string& value);
  GgufWriter& u8(const std::string& key, std::uint8_t value);
  GgufWriter& u16(const std::string& key, std::uint16_t value);
  GgufWriter& u32(const std::string& key, std::uint32_t value);
  GgufWriter& i32(const std::string& key, std::int32_t value);
  GgufWriter& u64(const std::string& key, std::uint64_t value);
  GgufWriter& f32(const std::string& key, float value);
  GgufWriter& boolean(const std::string& key, std::uint8_t value);
  GgufWriter& strings(const std::string& key, const std::vector<std::string>& values);
  // A pair of any type whose value is given as its encoded bytes.
  GgufWriter& raw(const std::string& key, std::uint32_t type, const std::string& encodedValue);
  // Sets general.alignment (as a u32 pair) and lays the data out with it.
  GgufWriter& alignment(std::uint32_t value);

  // A tensor whose data follows the last one's at the next aligned offset,
  // filled with `fill`; `offset` places it elsewhere instead.
  GgufWriter& tensor(const std::string& name, std::vector<std::int64_t> dims, std::uint32_t type = 0,
                     std::optional<std::uint64_t> offset = std::nullopt, char fill = 'w');

  // The header's counts, in place of the real ones.
  GgufWriter& tensorCount(std::uint64_t count) {
    tensorCount_ = count;
    return *this;
  }
  GgufWriter& keyValueCount(std::uint64_t count) {
    kvCount_ = count;
    return *this;
  }

  // The whole file.
  std::string bytes() const;
  // Where the data section begins in bytes().
  std::size_t dataOffset() const;

  // Little-endian encodings, for raw values.
  static std::string le(std::uint64_t value, int width);
  static std::string str(const std::string& text) { return le(text.size(), 8) + text; }

 private:
  struct Tensor {
    std::string name;
    std::vector<std::int64_t> dims;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t bytes;
    char fill;
  };
  std::string header() const;

  std::uint32_t version_;
  std::uint64_t alignment_ = 32;
  std::string kvs_;
  std::uint64_t kvCountReal_ = 0;
  std::vector<Tensor> tensors_;
  std::uint64_t next_ = 0;  // the next free aligned offset in the data section
  std::optional<std::uint64_t> tensorCount_, kvCount_;
};

// A small valid model: `tensors` F32 tensors of 8 elements named
// "<prefix>.N.weight", general.architecture "llama" and llama.context_length
// 4096, plus the split keys when splitCount is given.
std::string sampleModel(int tensors, const std::string& prefix = "blk",
                        std::optional<std::uint16_t> splitNo = std::nullopt,
                        std::optional<std::uint16_t> splitCount = std::nullopt,
                        std::optional<std::int32_t> splitTensors = std::nullopt);

}  // namespace tavix::testing
