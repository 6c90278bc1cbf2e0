/*
 * Builds a GGUF image in two stages: the chained setters encode metadata into one string and
 * record tensors in a list, then bytes() writes the header, pads it and fills in the tensor data.
 * Each typed setter ends in raw(), which keeps the pair count in step with the encoded pairs.
 * tensor() fixes a tensor's offset when it is added, so the alignment must be set before the first
 * one.
 */
#include "support/gguf_writer.h"

#include <cstring>

#include "gguf/reader.h"

namespace tavix::testing {

namespace {
// Applied to a tensor's offset and to its size separately, so data can reach at most 128 MiB past
// the start of the data section.
constexpr std::uint64_t kMaxData = std::uint64_t{64} << 20;
}  // namespace

// Least significant byte first, and bytes beyond width are dropped: le(258, 4) gives 02 01 00 00.
// width may be at most 8, the size of the value.
std::string GgufWriter::le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A repeated key is appended and counted again, not replaced.
GgufWriter& GgufWriter::raw(const std::string& key, std::uint32_t type, const std::string& encodedValue) {
  kvs_ += str(key) + le(type, 4) + encodedValue;
  ++kvCountReal_;
  return *this;
}

GgufWriter& GgufWriter::string(const std::string& key, const std::string& value) { return raw(key, 8, str(value)); }
GgufWriter& GgufWriter::u8(const std::string& key, std::uint8_t value) { return raw(key, 0, le(value, 1)); }
GgufWriter& GgufWriter::u16(const std::string& key, std::uint16_t value) { return raw(key, 2, le(value, 2)); }
GgufWriter& GgufWriter::u32(const std::string& key, std::uint32_t value) { return raw(key, 4, le(value, 4)); }
// The cast keeps the two's complement bits, so -1 is written as ff ff ff ff.
GgufWriter& GgufWriter::i32(const std::string& key, std::int32_t value) {
  return raw(key, 5, le(static_cast<std::uint32_t>(value), 4));
}
GgufWriter& GgufWriter::u64(const std::string& key, std::uint64_t value) { return raw(key, 10, le(value, 8)); }
// Copies the float's bits instead of converting its value: 1.0f becomes 0x3f800000, written as 00
// 00 80 3f.
GgufWriter& GgufWriter::f32(const std::string& key, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return raw(key, 6, le(bits, 4));
}
GgufWriter& GgufWriter::boolean(const std::string& key, std::uint8_t value) { return raw(key, 7, le(value, 1)); }
// An array value is its element type (8, as in string()), an 8-byte count, then the elements
// without a type of their own. An empty list still encodes to 12 bytes.
GgufWriter& GgufWriter::strings(const std::string& key, const std::vector<std::string>& values) {
  std::string encoded = le(8, 4) + le(values.size(), 8);
  for (const auto& v : values) encoded += str(v);
  return raw(key, 9, encoded);
}
// Must not be zero, since offsets are rounded by dividing by it.
GgufWriter& GgufWriter::alignment(std::uint32_t value) {
  alignment_ = value;
  return u32("general.alignment", value);
}

GgufWriter& GgufWriter::tensor(const std::string& name, std::vector<std::int64_t> dims, std::uint32_t type,
                               std::optional<std::uint64_t> offset, char fill) {
  std::uint64_t elements = 1;
  for (auto d : dims) elements *= static_cast<std::uint64_t>(d);
  const auto size = gguf::typeSize(type);
  // Whole blocks only: elements short of a full block add no bytes. A type without a known size
  // gets 0 bytes but is still listed in the header.
  const std::uint64_t bytes = size ? elements / size->blockElements * size->blockBytes : 0;
  const std::uint64_t at = offset.value_or(next_);
  tensors_.push_back({name, std::move(dims), type, at, bytes, fill});
  // Rounds up to the next multiple: 40 bytes at offset 0 with alignment 32 make next_ 64. An
  // explicit offset leaves next_ alone, so later tensors continue where they would have without
  // it.
  if (!offset) next_ = (at + bytes + alignment_ - 1) / alignment_ * alignment_;
  return *this;
}

// Overridden counts change only the two count fields; the pairs and tensor infos that follow are
// still the real ones.
std::string GgufWriter::header() const {
  std::string out = "GGUF" + le(version_, 4) + le(tensorCount_.value_or(tensors_.size()), 8) +
                    le(kvCount_.value_or(kvCountReal_), 8) + kvs_;
  for (const auto& t : tensors_) {
    out += str(t.name) + le(t.dims.size(), 4);
    for (auto d : t.dims) out += le(static_cast<std::uint64_t>(d), 8);
    out += le(t.type, 4) + le(t.offset, 8);
  }
  return out;
}

// A header of 100 bytes puts the data at 128 with alignment 32; one of exactly 96 needs no
// padding.
std::size_t GgufWriter::dataOffset() const {
  const std::size_t end = header().size();
  return (end + alignment_ - 1) / alignment_ * alignment_;
}

std::string GgufWriter::bytes() const {
  std::string out = header();
  const std::size_t data = dataOffset();
  out.resize(data, '\0');
  for (const auto& t : tensors_) {
    // A tensor placed or sized beyond any test file lies: it gets no data.
    if (t.offset > kMaxData || t.bytes > kMaxData) continue;
    const std::size_t end = data + t.offset + t.bytes;
    // Only ever grows the file, so tensors may come in any offset order. Gaps stay zero, and where
    // two overlap the later one's fill wins.
    if (out.size() < end) out.resize(end, '\0');
    std::memset(out.data() + data + t.offset, t.fill, t.bytes);
  }
  return out;
}

// Each split key is written on its own whenever its argument is given.
std::string sampleModel(int tensors, const std::string& prefix, std::optional<std::uint16_t> splitNo,
                        std::optional<std::uint16_t> splitCount, std::optional<std::int32_t> splitTensors) {
  GgufWriter w;
  w.string("general.architecture", "llama").u32("llama.context_length", 4096);
  if (splitNo) w.u16("split.no", *splitNo);
  if (splitCount) w.u16("split.count", *splitCount);
  if (splitTensors) w.i32("split.tensors.count", *splitTensors);
  for (int i = 0; i < tensors; ++i) w.tensor(prefix + "." + std::to_string(i) + ".weight", {8});
  return w.bytes();
}

}  // namespace tavix::testing
