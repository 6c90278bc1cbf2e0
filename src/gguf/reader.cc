/*
 * Parses the header of a GGUF file into Facts, or stops with the first Fault it meets. readModel
 * runs one Parser, whose run() takes the magic, version and counts, then the metadata pairs, then
 * the tensor infos, and ends with checkLayout on where the tensors lie. These steps share a
 * cursor, pos_, that only moves forward, and a window of the file that fill() reloads at the
 * cursor. A step that fails records the fault and returns false, which its callers must pass up at
 * once. Metadata has to come before the layout, because general.alignment decides where the data
 * section begins.
 */
#include "gguf/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "common/fd.h"
#include "common/text.h"

namespace tavix::gguf {

std::string Fault::message() const { return fmt::format("{} (at byte {})", reason, offset); }

// A file shorter than four bytes, or a failed read, does not give a count of 4, so the comparison
// only sees a head that was filled.
bool hasMagic(int fd) {
  char head[4];
  return preadSome(fd, head, sizeof head, 0) == 4 && std::memcmp(head, "GGUF", 4) == 0;
}

// The type number is the index into the table, so the removed rows must stay to keep later ones in
// place. For type 2, 640 elements are 640 / 32 = 20 blocks of 18 bytes, 360 bytes in all.
std::optional<TypeSize> typeSize(std::uint32_t type) {
  // The block layouts of the format's tensor types; gaps are types that were
  // removed from the format and are refused.
  static constexpr std::array<TypeSize, 40> sizes{{
      {1, 4},      // 0 F32
      {1, 2},      // 1 F16
      {32, 18},    // 2 Q4_0
      {32, 20},    // 3 Q4_1
      {0, 0},      // 4 (removed)
      {0, 0},      // 5 (removed)
      {32, 22},    // 6 Q5_0
      {32, 24},    // 7 Q5_1
      {32, 34},    // 8 Q8_0
      {32, 36},    // 9 Q8_1
      {256, 84},   // 10 Q2_K
      {256, 110},  // 11 Q3_K
      {256, 144},  // 12 Q4_K
      {256, 176},  // 13 Q5_K
      {256, 210},  // 14 Q6_K
      {256, 292},  // 15 Q8_K
      {256, 66},   // 16 IQ2_XXS
      {256, 74},   // 17 IQ2_XS
      {256, 98},   // 18 IQ3_XXS
      {256, 50},   // 19 IQ1_S
      {32, 18},    // 20 IQ4_NL
      {256, 110},  // 21 IQ3_S
      {256, 82},   // 22 IQ2_S
      {256, 136},  // 23 IQ4_XS
      {1, 1},      // 24 I8
      {1, 2},      // 25 I16
      {1, 4},      // 26 I32
      {1, 8},      // 27 I64
      {1, 8},      // 28 F64
      {256, 56},   // 29 IQ1_M
      {1, 2},      // 30 BF16
      {0, 0},      // 31 (removed)
      {0, 0},      // 32 (removed)
      {0, 0},      // 33 (removed)
      {256, 54},   // 34 TQ1_0
      {256, 66},   // 35 TQ2_0
      {0, 0},      // 36 (removed)
      {0, 0},      // 37 (removed)
      {0, 0},      // 38 (removed)
      {32, 17},    // 39 MXFP4
  }};
  // The range test must come first, as it guards the index. Refusing rows of zero elements also
  // keeps readTensorInfo from dividing by zero.
  if (type >= sizes.size() || sizes[type].blockElements == 0) return std::nullopt;
  return sizes[type];
}

namespace {

// Metadata value types.
enum ValueType : std::uint32_t {
  // These numbers are stored in the file and cannot be renumbered. The enum is unscoped so that a
  // raw integer from the file compares with them directly.
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

// The bytes of a fixed-size value type; 0 for strings, arrays and unknown types.
std::uint64_t fixedSize(std::uint32_t type) {
  switch (type) {
    case U8:
    case I8:
    case Bool:
      return 1;
    case U16:
    case I16:
      return 2;
    case U32:
    case I32:
    case F32:
      return 4;
    case U64:
    case I64:
    case F64:
      return 8;
    // readValue relies on this zero: it gives strings and arrays a minimum of their own and
    // refuses whatever is still zero.
    default:
      return 0;
  }
}

// Nested arrays deeper than this are refused, so a hostile file cannot
// exhaust the stack.
constexpr int maxArrayDepth = 8;
// Metadata keys are at most this long.
constexpr std::uint64_t maxKeyLength = 65535;

// Reads the header front to back through a window of the file; every read
// is checked against the file's end first. The first fault stops it.
class Parser {
 public:
  Parser(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  Result<Facts, Fault> run();

 private:
  // Cannot wrap below zero, because pos_ advances only by amounts already checked against it.
  std::uint64_t remaining() const { return size_ - pos_; }
  // Keeps the earliest fault if called again, and returns false so that a step can record and stop
  // in one statement.
  bool fail(std::uint64_t at, std::string reason) {
    if (!fault_) fault_ = Fault{at, std::move(reason)};
    return false;
  }
  bool fail(std::string reason) { return fail(pos_, std::move(reason)); }

  // Makes [pos_, pos_ + n) readable from the window; n is at most its size.
  bool fill(std::uint64_t n, const char* what);
  template <typename T>
  bool read(T& out, const char* what) {
    if (!fill(sizeof(T), what)) return false;
    // Copied rather than cast, since a value may start at any byte of the window and need not be
    // aligned for T.
    std::memcpy(&out, window_.data() + (pos_ - windowAt_), sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  // Moves the cursor without reading, so a long array costs no input; the next fill() reloads the
  // window if the cursor has left it.
  bool skip(std::uint64_t n, const char* what) {
    if (n > remaining()) return fail(fmt::format("{} runs past the end of the file", what));
    pos_ += n;
    return true;
  }
  // A string's length, then its bytes into out (when out is given and the
  // string is at most keepUpTo bytes) or skipped.
  bool readString(std::string* out, std::uint64_t keepUpTo, const char* what);
  bool readValue(std::uint32_t type, int depth, const std::string& key);
  bool readScalar(std::uint32_t type, const std::string& key);
  // An integer value; kept in integer_ when it is at least 0.
  template <typename T>
  bool readInteger() {
    T v;
    if (!read(v, "a value")) return false;
    if constexpr (std::is_signed_v<T>) {
      // A negative number is a valid value, so this succeeds with integer_ left empty; only keys
      // that need a whole number refuse it later.
      if (v < 0) return true;
    }
    integer_ = static_cast<std::uint64_t>(v);
    return true;
  }
  bool readKeyValue(std::map<std::string, std::uint64_t>& contextLengths, std::unordered_set<std::string>& keys);
  bool readTensorInfo(std::unordered_set<std::string>& names, std::vector<std::uint64_t>& infoAt);
  bool checkLayout(const std::vector<std::uint64_t>& infoAt);

  // Borrowed from the caller and not closed here.
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  // No caller may ask fill() for more than this size at once; readString cuts its requests to it.
  std::array<char, 65536> window_{};
  // The window holds the file's bytes from windowAt_ for windowLength_ bytes; a length of zero
  // makes the first fill() load it.
  std::uint64_t windowAt_ = 0, windowLength_ = 0;
  // Must be set whenever a step returns false, as run() dereferences it then.
  std::optional<Fault> fault_;
  Facts facts_;
  std::optional<std::uint64_t> integer_;  // the last scalar read, when an integer of at least 0
};

// Reuses the window when it covers the whole range and otherwise reloads it from pos_. With a
// window of bytes 0 to 65535, 8 bytes wanted at 65533 would end at 65541, so the window is read
// anew from 65533.
bool Parser::fill(std::uint64_t n, const char* what) {
  if (n > remaining()) return fail(fmt::format("{} runs past the end of the file", what));
  if (pos_ >= windowAt_ && pos_ + n <= windowAt_ + windowLength_) return true;
  // Never less than n, which is bounded by both the window's size and the remaining bytes.
  const std::uint64_t want = std::min<std::uint64_t>(window_.size(), remaining());
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t n = preadSome(fd_, window_.data() + got, want - got, static_cast<off_t>(pos_ + got));
    if (n < 0) return fail(fmt::format("cannot read the file: {}", std::strerror(errno)));
    // The file has become shorter than the size given to the constructor; without this the loop
    // would not end.
    if (n == 0) return fail("the file ended while it was read");
    got += static_cast<std::uint64_t>(n);
  }
  windowAt_ = pos_;
  windowLength_ = got;
  return true;
}

// A string longer than keepUpTo is skipped and still counts as success, with out left untouched.
// Callers that must refuse it compare how far pos_ moved.
bool Parser::readString(std::string* out, std::uint64_t keepUpTo, const char* what) {
  std::uint64_t length = 0;
  if (!read(length, what)) return false;
  // Checked before the reserve below, so a false length allocates nothing. The fault points 8
  // bytes back, at the length itself.
  if (length > remaining())
    return fail(pos_ - 8, fmt::format("{} of {} bytes runs past the end of the file", what, length));
  if (out == nullptr || length > keepUpTo) return skip(length, what);
  out->clear();
  out->reserve(length);
  while (out->size() < length) {
    const std::uint64_t chunk = std::min<std::uint64_t>(length - out->size(), window_.size());
    if (!fill(chunk, what)) return false;
    out->append(window_.data() + (pos_ - windowAt_), chunk);
    pos_ += chunk;
  }
  return true;
}

bool Parser::readScalar(std::uint32_t type, const std::string& key) {
  // Cleared first so that a value of another type cannot leave the previous key's integer behind.
  integer_.reset();
  const std::uint64_t at = pos_;
  switch (type) {
    case U8:
      return readInteger<std::uint8_t>();
    case I8:
      return readInteger<std::int8_t>();
    case U16:
      return readInteger<std::uint16_t>();
    case I16:
      return readInteger<std::int16_t>();
    case U32:
      return readInteger<std::uint32_t>();
    case I32:
      return readInteger<std::int32_t>();
    case U64:
      return readInteger<std::uint64_t>();
    case I64:
      return readInteger<std::int64_t>();
    case Bool: {
      std::uint8_t v;
      if (!read(v, "a value")) return false;
      // Booleans leave integer_ empty, so one is not accepted where a whole number is needed.
      if (v > 1) return fail(at, fmt::format("the value of {} is a boolean that is neither 0 nor 1", quote(key)));
      return true;
    }
    case F32:
    case F64:
      return skip(fixedSize(type), "a value");
    default:
      return fail(at, fmt::format("unknown value type {} for {}", type, quote(key)));
  }
}

// Moves the cursor past one value of any type, calling itself for the elements of nested arrays.
// Only a lone integer leaves integer_ set; strings and arrays clear it.
bool Parser::readValue(std::uint32_t type, int depth, const std::string& key) {
  if (type == String) {
    integer_.reset();
    return readString(nullptr, 0, "a string value");
  }
  if (type != Array) return readScalar(type, key);
  integer_.reset();
  const std::uint64_t at = pos_;
  // The outermost array has depth 0, so eight levels are accepted and a ninth is refused.
  if (depth >= maxArrayDepth)
    return fail(at, fmt::format("arrays in {} nested deeper than {}", quote(key), maxArrayDepth));
  std::uint32_t elementType = 0;
  std::uint64_t count = 0;
  if (!read(elementType, "an array") || !read(count, "an array")) return false;
  // The smallest each element can take: its bytes, a string's length, or an
  // inner array's type and count.
  std::uint64_t least = fixedSize(elementType);
  if (elementType == String) least = 8;
  if (elementType == Array) least = 12;
  if (least == 0) return fail(at, fmt::format("unknown value type {} in the array {}", elementType, quote(key)));
  // Dividing avoids the overflow that count * least could have, and makes the product used by
  // skip() below fit. With 100 bytes left, strings allow 100 / 8 = 12 elements, so 13 are refused.
  if (count > remaining() / least) {
    return fail(at, fmt::format("the array {} of {} elements runs past the end of the file", quote(key), count));
  }
  if (elementType != String && elementType != Array) return skip(count * least, "an array");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!readValue(elementType, depth + 1, key)) return false;
  }
  integer_.reset();
  return true;
}

bool Parser::readKeyValue(std::map<std::string, std::uint64_t>& contextLengths, std::unordered_set<std::string>& keys) {
  const std::uint64_t at = pos_;
  std::string key;
  if (!readString(&key, maxKeyLength, "a metadata key")) return false;
  // A key that is too long was skipped and left empty, but the cursor moved past more than its
  // 8-byte length. A truly empty key moves it by exactly 8 and is allowed.
  if (key.empty() && pos_ - at > 8) return fail(at, "a metadata key longer than 65535 bytes");
  if (!keys.insert(key).second) return fail(at, fmt::format("the metadata key {} appears twice", quote(key)));
  std::uint32_t type = 0;
  if (!read(type, "a metadata value")) return false;
  // With any other type the key falls through to readValue: its value is checked and skipped, and
  // the architecture stays unset.
  if (key == "general.architecture" && type == String) {
    std::string name;
    if (!readString(&name, 256, "a string value")) return false;
    // A name too long to be one is skipped, as if absent.
    if (!name.empty()) facts_.architecture = std::move(name);
    return true;
  }
  if (!readValue(type, 0, key)) return false;
  const auto integer = [&](std::optional<std::uint64_t>& slot) -> bool {
    if (!integer_) return fail(at, fmt::format("{} is not a whole number of at least 0", quote(key)));
    slot = integer_;
    return true;
  };
  if (key == "general.alignment") {
    std::optional<std::uint64_t> alignment;
    if (!integer(alignment)) return false;
    // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32.
    // Zero would pass that test and later be a divisor, so it is refused separately.
    if (*alignment == 0 || (*alignment & (*alignment - 1)) != 0) {
      return fail(at, fmt::format("general.alignment {} is not a power of two", *alignment));
    }
    facts_.alignment = *alignment;
  } else if (key == "split.no") {
    return integer(facts_.splitNo);
  } else if (key == "split.count") {
    return integer(facts_.splitCount);
  } else if (key == "split.tensors.count") {
    return integer(facts_.splitTensorsCount);
  } else if (endsWith(key, ".context_length") && integer_) {
    // Kept by the prefix before the 15-character suffix, since general.architecture may come after
    // this key; run() picks the match at the end. A value that is no whole number is ignored here,
    // not refused.
    contextLengths[key.substr(0, key.size() - 15)] = *integer_;
  }
  return true;
}

bool Parser::readTensorInfo(std::unordered_set<std::string>& names, std::vector<std::uint64_t>& infoAt) {
  const std::uint64_t at = pos_;
  TensorInfo info;
  if (!readString(&info.name, maxNameLength - 1, "a tensor name")) return false;
  // An overlong name was skipped and left empty, so its length is taken from the cursor: 63 bytes
  // pass, 64 do not.
  if (pos_ - at - 8 >= maxNameLength) {
    return fail(at, fmt::format("tensor name of {} bytes: names are shorter than {}", pos_ - at - 8, maxNameLength));
  }
  const std::string shown = quote(info.name);
  if (!names.insert(info.name).second) return fail(at, fmt::format("tensor {} appears twice", shown));
  std::uint32_t dimensions = 0;
  if (!read(dimensions, "a tensor info")) return false;
  if (dimensions > maxDimensions) {
    return fail(at, fmt::format("tensor {} has {} dimensions, more than {}", shown, dimensions, maxDimensions));
  }
  // Starting at 1 gives a tensor without dimensions one element; with first also 1, it is accepted
  // only for types whose block is one element.
  info.elements = 1;
  std::uint64_t first = 1;
  for (std::uint32_t d = 0; d < dimensions; ++d) {
    std::int64_t extent = 0;
    if (!read(extent, "a tensor info")) return false;
    if (extent < 0) return fail(at, fmt::format("tensor {} has a negative dimension", shown));
    if (d == 0) first = static_cast<std::uint64_t>(extent);
    // Checked after each factor, so the product never wraps unnoticed.
    if (__builtin_mul_overflow(info.elements, static_cast<std::uint64_t>(extent), &info.elements) ||
        info.elements > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(at, fmt::format("tensor {} has more elements than a file can hold", shown));
    }
  }
  if (!read(info.type, "a tensor info") || !read(info.offset, "a tensor info")) return false;
  const auto size = typeSize(info.type);
  if (!size) return fail(at, fmt::format("tensor {} has the unknown type {}", shown, info.type));
  // Blocks run along the first dimension. Once it is a multiple of the block, so is the element
  // count, and the division below is exact.
  if (first % size->blockElements != 0) {
    return fail(at, fmt::format("tensor {}'s first dimension {} is not a multiple of its type's block of {}", shown,
                                first, size->blockElements));
  }
  if (__builtin_mul_overflow(info.elements / size->blockElements, size->blockBytes, &info.bytes)) {
    return fail(at, fmt::format("tensor {} has more bytes than a file can hold", shown));
  }
  if (__builtin_add_overflow(facts_.parameters, info.elements, &facts_.parameters)) {
    return fail(at, "the tensors hold more elements than a file can");
  }
  facts_.tensors.push_back(std::move(info));
  // Kept in step with facts_.tensors, so that checkLayout can point a fault at the tensor's info
  // by the same index.
  infoAt.push_back(at);
  return true;
}

bool Parser::checkLayout(const std::vector<std::uint64_t>& infoAt) {
  const std::uint64_t alignment = facts_.alignment;
  std::vector<std::size_t> order(facts_.tensors.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const TensorInfo& t = facts_.tensors[i];
    if (t.offset % alignment != 0) {
      return fail(infoAt[i], fmt::format("tensor {}'s offset {} is not a multiple of the alignment {}", quote(t.name),
                                         t.offset, alignment));
    }
    std::uint64_t end = 0;
    // Both sums are checked for overflow before the comparison, which also lets the overlap test
    // below add offset and bytes plainly.
    if (__builtin_add_overflow(facts_.dataOffset, t.offset, &end) || __builtin_add_overflow(end, t.bytes, &end) ||
        end > size_) {
      return fail(infoAt[i], fmt::format("tensor {}'s {} bytes at offset {} run past the end of the file ({} bytes)",
                                         quote(t.name), t.bytes, t.offset, size_));
    }
    order[i] = i;
  }
  // Sorts indices rather than tensors, which keeps the file's order in the result and infoAt
  // matched to it.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return facts_.tensors[a].offset < facts_.tensors[b].offset; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const TensorInfo& before = facts_.tensors[order[k - 1]];
    const TensorInfo& after = facts_.tensors[order[k]];
    // Neighbours are enough: if each tensor ends by the next one's start, it cannot reach a later
    // one. 100 bytes at offset 0 overlap a tensor at 96 but not one at 128; gaps are allowed.
    if (before.offset + before.bytes > after.offset) {
      return fail(infoAt[order[k]], fmt::format("tensors {} and {} overlap", quote(before.name), quote(after.name)));
    }
  }
  return true;
}

// Meant to be called once per Parser: the cursor is not rewound and the facts are moved out at the
// end.
Result<Facts, Fault> Parser::run() {
  auto failed = [&]() -> Result<Facts, Fault> { return *fault_; };
  char magic[4];
  if (!fill(4, "the header")) return failed();
  std::memcpy(magic, window_.data(), 4);
  if (std::memcmp(magic, "GGUF", 4) != 0) return Fault{0, "the file does not begin with \"GGUF\""};
  pos_ = 4;
  if (!read(facts_.version, "the header")) return failed();
  if (facts_.version < 2 || facts_.version > 3) {
    return Fault{4, fmt::format("version {} is not supported (only 2 and 3 are)", facts_.version)};
  }
  std::uint64_t tensorCount = 0, kvCount = 0;
  if (!read(tensorCount, "the header") || !read(kvCount, "the header")) return failed();
  // A key-value pair takes at least 13 bytes (an empty key, a type and one
  // byte), a tensor info at least 24 (an empty name, no dimension, a type
  // and an offset): counts beyond that are lies, refused before any
  // allocation.
  if (kvCount > remaining() / 13) {
    // The counts follow the magic and version: the tensor count at byte 8, the pair count at byte
    // 16.
    return Fault{16, fmt::format("{} metadata pairs cannot fit in the file", kvCount)};
  }
  if (tensorCount > remaining() / 24) {
    return Fault{8, fmt::format("{} tensor infos cannot fit in the file", tensorCount)};
  }
  std::map<std::string, std::uint64_t> contextLengths;
  std::unordered_set<std::string> keys;
  for (std::uint64_t i = 0; i < kvCount; ++i) {
    if (!readKeyValue(contextLengths, keys)) return failed();
  }
  // Tested again because the metadata has used up bytes since; the reserves below are bounded by
  // what is left now.
  if (tensorCount > remaining() / 24) {
    return Fault{8, fmt::format("{} tensor infos cannot fit in the file", tensorCount)};
  }
  facts_.tensors.reserve(tensorCount);
  std::vector<std::uint64_t> infoAt;
  infoAt.reserve(tensorCount);
  std::unordered_set<std::string> names;
  for (std::uint64_t i = 0; i < tensorCount; ++i) {
    if (!readTensorInfo(names, infoAt)) return failed();
  }
  const std::uint64_t alignment = facts_.alignment;
  // Rounds up to the next multiple of the alignment: 1000 with 32 gives 1000 + 24 = 1024. The
  // outer remainder adds nothing when pos_ is already aligned.
  facts_.dataOffset = pos_ + (alignment - pos_ % alignment) % alignment;
  if (!checkLayout(infoAt)) return failed();
  if (facts_.architecture) {
    if (auto found = contextLengths.find(*facts_.architecture); found != contextLengths.end()) {
      facts_.contextLength = found->second;
    }
    // Escaped only after the lookup, as the map's keys hold the file's raw text.
    facts_.architecture = escapeControls(*facts_.architecture);
  }
  return std::move(facts_);
}

}  // namespace

Result<Facts, Fault> readModel(int fd, std::uint64_t size) {
  // The window is large: the parser lives on the heap.
  auto parser = std::make_unique<Parser>(fd, size);
  return parser->run();
}

namespace {

UniqueFd openForReading(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Result<Facts, Fault> readModelFile(const std::string& path) {
  UniqueFd fd = openForReading(path);
  struct stat st {};
  // A failed open skips fstat, so errno still holds the reason of the call that failed.
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return Fault{0, fmt::format("cannot read the file: {}", std::strerror(errno))};
  return readModel(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

bool hasMagicFile(const std::string& path) {
  UniqueFd fd = openForReading(path);
  return fd && hasMagic(fd.get());
}

}  // namespace tavix::gguf
