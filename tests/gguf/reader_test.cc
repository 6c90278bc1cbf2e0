// The header reader against files written by the test writer: valid ones
// give their facts, each kind of damage gives its fault, and random damage
// never crashes the reader nor makes it allocate after a length it read.
#include "gguf/reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>

#include "common/fd.h"
#include "support/failing_alloc.h"
#include "support/gguf_writer.h"

namespace tavix::gguf {
namespace {

using testing::GgufWriter;
using testing::sampleModel;

// The file's bytes behind a descriptor of their own.
UniqueFd memoryFile(const std::string& bytes) {
  // The file lives in memory without a path and goes away with its last descriptor, so nothing is
  // left to clean up.
  UniqueFd fd(::memfd_create("gguf", 0));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(writeAll(fd.get(), bytes.data(), bytes.size()).error, 0);
  return fd;
}

Result<Facts, Fault> readBytes(const std::string& bytes) {
  // The descriptor lasts only for this call, while callers look at the facts afterwards; the
  // result must therefore not depend on the file still being open.
  UniqueFd fd = memoryFile(bytes);
  return readModel(fd.get(), bytes.size());
}

std::string le(std::uint64_t v, int width) { return GgufWriter::le(v, width); }

// Each file is read back and compared with facts worked out by hand. An empty optional in a case
// means that the key is absent from the file, which is not a fault.
TEST(GgufReader, ValidFilesGiveTheirFacts) {
  // Every value type once, arrays of strings and of arrays among them.
  GgufWriter everyType;
  // Kinds given through raw carry their type number and their bytes by hand. a.nested is an array
  // of two arrays: one u32 of value 7, then a list of no strings. The two tensors hold 16 * 4 + 16
  // = 80 elements, the parameters expected below, and the context length expected is that of the
  // key beginning with the architecture's name.
  everyType.string("general.architecture", "qwen2")
      .u8("a.u8", 1)
      .raw("a.i8", 1, le(0xff, 1))
      .u16("a.u16", 2)
      .raw("a.i16", 3, le(0xfffe, 2))
      .u32("qwen2.context_length", 32768)
      .i32("a.i32", -3)
      .f32("a.f32", 0.5f)
      .boolean("a.bool", 1)
      .strings("tokenizer.ggml.tokens", {"<s>", "", "hello"})
      .raw("a.nested", 9, le(9, 4) + le(2, 8) + (le(4, 4) + le(1, 8) + le(7, 4)) + (le(8, 4) + le(0, 8)))
      .u64("a.u64", 1ull << 40)
      .raw("a.i64", 11, le(~0ull, 8))
      .raw("a.f64", 12, le(0, 8))
      .tensor("token_embd.weight", {16, 4}, 1)
      .tensor("output_norm.weight", {16});

  GgufWriter aligned;
  aligned.string("general.architecture", "llama").alignment(64);
  // Tensor a has 512 elements, two blocks of 144 bytes, so it ends at 288 and b begins at 320, the
  // next multiple of 64. The parameters are 512 + 32 + 3 = 547.
  aligned.tensor("a", {256, 2}, 12).tensor("b", {32}, 2).tensor("c", {3}, 0);

  // No metadata at all: the alignment must fall back to 32, and architecture and context length
  // stay empty.
  GgufWriter version2(2);
  version2.tensor("t", {4});

  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t version;
    std::uint64_t alignment, tensors, parameters;
    std::optional<std::string> architecture;
    std::optional<std::uint64_t> context;
  } cases[] = {
      {"no tensors", sampleModel(0), 3, 32, 0, 0, "llama", 4096},
      {"every value type", everyType.bytes(), 3, 32, 2, 80, "qwen2", 32768},
      {"alignment 64", aligned.bytes(), 3, 64, 3, 547, "llama", std::nullopt},
      {"version 2", version2.bytes(), 2, 32, 1, 4, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = readBytes(c.bytes);
    ASSERT_TRUE(facts.ok()) << facts.error().message();
    EXPECT_EQ(facts->version, c.version);
    EXPECT_EQ(facts->alignment, c.alignment);
    EXPECT_EQ(facts->tensors.size(), c.tensors);
    EXPECT_EQ(facts->parameters, c.parameters);
    EXPECT_EQ(facts->architecture, c.architecture);
    EXPECT_EQ(facts->contextLength, c.context);
  }
  // The layout with alignment 64: data begins on a multiple of it and each
  // tensor's size follows its type's blocks (Q4_K: 144 bytes per 256).
  auto facts = readBytes(aligned.bytes());
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->dataOffset, aligned.dataOffset());
  EXPECT_EQ(facts->dataOffset % 64, 0u);
  EXPECT_EQ(facts->tensors[0].bytes, 288u);
  EXPECT_EQ(facts->tensors[1].offset, 320u);
  EXPECT_EQ(facts->tensors[1].bytes, 18u);
}

TEST(GgufReader, TypeSizesFollowTheFormatsBlocks) {
  // Sizes are per block, not per element: type 2 packs 32 elements into 18 bytes, so 64 elements
  // take 36. A wrong pair here would shift every size and bounds check made for that type.
  struct {
    std::uint32_t type;
    std::uint64_t elements, bytes;
  } cases[] = {{0, 1, 4},      {1, 1, 2},      {2, 32, 18},    {8, 32, 34}, {10, 256, 84}, {12, 256, 144},
               {14, 256, 210}, {15, 256, 292}, {23, 256, 136}, {28, 1, 8},  {30, 1, 2},    {39, 32, 17}};
  for (const auto& c : cases) {
    auto size = typeSize(c.type);
    ASSERT_TRUE(size) << c.type;
    EXPECT_EQ(size->blockElements, c.elements) << c.type;
    EXPECT_EQ(size->blockBytes, c.bytes) << c.type;
  }
  // Not all of these are gaps in the numbering: 40 and 1000 lie above 39, the highest type in the
  // table. Both kinds must give no size, which is how a tensor of such a type can be refused.
  for (std::uint32_t removed : {4u, 5u, 31u, 36u, 40u, 1000u}) EXPECT_FALSE(typeSize(removed)) << removed;
}

TEST(GgufReader, SplitKeysAreRead) {
  // Split number 1 is the second shard, as the count starts at zero. The file holds 2 tensors but
  // declares 6 for the set, and still reads: the reader only reports the split keys, and comparing
  // them across shards is left to checkShardSet.
  auto facts = readBytes(sampleModel(2, "blk", 1, 3, 6));
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  EXPECT_EQ(facts->splitNo, 1u);
  EXPECT_EQ(facts->splitCount, 3u);
  EXPECT_EQ(facts->splitTensorsCount, 6u);
  EXPECT_EQ(facts->tensors[1].name, "blk.1.weight");
}

TEST(GgufReader, DamageGivesTheFirstFaultAndItsByte) {
  const std::string good = sampleModel(2);
  // Bytes 0 to 3 are the magic and 4 to 7 the version, so a fault in the version is reported at
  // byte 4.
  auto withVersion = [&](std::uint32_t v) { return good.substr(0, 4) + le(v, 4) + good.substr(8); };
  // The tensor count sits at byte 8 and the pair count at byte 16; the first metadata key begins
  // at 24. The rest of the file stays good, so a false count is the only damage.
  auto withCounts = [&](std::uint64_t tensors, std::uint64_t kvs) {
    return good.substr(0, 8) + le(tensors, 8) + le(kvs, 8) + good.substr(24);
  };
  // Builds a file around a single flaw. Its first pair, or its first tensor when there are no
  // pairs, begins right after the 24 byte header, which is why so many cases expect byte 24.
  auto one = [](auto build) {
    GgufWriter w;
    build(w);
    return w.bytes();
  };
  std::string deep = le(8, 4) + le(0, 8);
  // Nine wraps around an empty list of strings make ten arrays, one inside the other. Each level
  // is well formed, so only the depth can be at fault.
  for (int i = 0; i < 9; ++i) deep = le(9, 4) + le(1, 8) + deep;
  // An array header claiming 2^40 strings in a small file.
  const std::string hugeArray = le(8, 4) + le(1ull << 40, 8);

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    // Where the fault must be reported; left empty, the byte is not checked. For a key "k" the
    // value begins at 24 + 8 (key length) + 1 (key) + 4 (type) = 37, where the huge array is
    // reported. A u8 value ends that pair at 38, where the second "k" begins.
    std::optional<std::uint64_t> at;
  } cases[] = {
      {"other magic", "GGML" + good.substr(4), "does not begin with \"GGUF\"", 0},
      {"version 0", withVersion(0), "version 0 is not supported", 4},
      {"version 1", withVersion(1), "version 1 is not supported", 4},
      {"version 4", withVersion(4), "version 4 is not supported", 4},
      {"cut in the header", good.substr(0, 12), "the header runs past the end of the file", 8},
      {"tensor count beyond the file", withCounts(1ull << 40, 2), "tensor infos cannot fit", 8},
      {"pair count beyond the file", withCounts(2, ~0ull), "metadata pairs cannot fit", 16},
      {"key longer than the file", good.substr(0, 24) + le(1ull << 50, 8) + good.substr(32), "metadata key of", 24},
      {"array longer than the file", one([&](GgufWriter& w) { w.raw("k", 9, hugeArray); }), "runs past the end", 37},
      {"unknown value type", one([](GgufWriter& w) { w.raw("k", 13, ""); }), "unknown value type 13", std::nullopt},
      {"boolean 2", one([](GgufWriter& w) { w.boolean("k", 2); }), "neither 0 nor 1", std::nullopt},
      {"arrays nested too deep", one([&](GgufWriter& w) { w.raw("k", 9, deep); }), "nested deeper", std::nullopt},
      {"alignment not a power of two", one([](GgufWriter& w) { w.alignment(48); }), "48 is not a power of two", 24},
      {"alignment 0", one([](GgufWriter& w) { w.u32("general.alignment", 0); }), "0 is not a power of two", 24},
      {"alignment as text", one([](GgufWriter& w) { w.string("general.alignment", "32"); }), "not a whole number", 24},
      {"key twice", one([](GgufWriter& w) { w.u8("k", 1).u8("k", 2); }), "\"k\" appears twice", 38},
      {"name of 64 bytes", one([](GgufWriter& w) { w.tensor(std::string(64, 'n'), {4}); }), "names are shorter", 24},
      {"name twice", one([](GgufWriter& w) { w.tensor("t", {4}).tensor("t", {4}); }), "\"t\" appears twice",
       std::nullopt},
      {"five dimensions", one([](GgufWriter& w) {
         // Every dimension is 1, so their number is the only thing wrong.
         w.tensor("t", {1, 1, 1, 1, 1});
       }),
       "5 dimensions", 24},
      {"negative dimension", one([](GgufWriter& w) { w.tensor("t", {-4}); }), "negative dimension", 24},
      {"elements overflow", one([](GgufWriter& w) {
         // Each dimension fits in 64 bits but the product, 2^80, does not. Multiplied without an
         // overflow check it would wrap to 0 and pass for an empty tensor.
         w.tensor("t", {1ll << 40, 1ll << 40});
       }),
       "more elements", 24},
      {"removed type", one([](GgufWriter& w) { w.tensor("t", {32}, 4); }), "unknown type 4", 24},
      {"unknown type", one([](GgufWriter& w) { w.tensor("t", {32}, 40); }), "unknown type 40", 24},
      {"row not whole blocks", one([](GgufWriter& w) { w.tensor("t", {33}, 2); }), "not a multiple of its type's", 24},
      {"misaligned offset", one([](GgufWriter& w) { w.tensor("t", {4}, 0, 8); }), "offset 8 is not a multiple", 24},
      {"overlapping tensors", one([](GgufWriter& w) { w.tensor("a", {16}).tensor("b", {4}, 0, 32); }),
       "\"a\" and \"b\" overlap", std::nullopt},
      {"tensor past the end", good.substr(0, good.size() - 1), "run past the end of the file", std::nullopt},
      {"tensor far past the end", one([](GgufWriter& w) { w.tensor("t", {4}, 0, 1ull << 62); }), "run past the end",
       24},
      {"split count as text", one([](GgufWriter& w) { w.string("split.count", "3"); }), "not a whole number", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = readBytes(c.bytes);
    ASSERT_FALSE(facts.ok());
    EXPECT_NE(facts.error().reason.find(c.reason), std::string::npos) << facts.error().reason;
    if (c.at) {
      EXPECT_EQ(facts.error().offset, *c.at) << facts.error().reason;
    }
    // The message is the reason followed by the byte. The shard tests expect this same ending, as
    // in "(at byte 230)", so a change of wording here breaks them too.
    EXPECT_EQ(facts.error().message(),
              facts.error().reason + " (at byte " + std::to_string(facts.error().offset) + ")");
  }
}

TEST(GgufReader, NamesFromTheFileAreEscaped) {
  GgufWriter w;
  // The name holds an escape sequence that clears a terminal. It is given twice because a repeated
  // name is a fault whose text quotes the name.
  w.tensor("a\x1b[2Jb", {4}).tensor("a\x1b[2Jb", {4});
  auto facts = readBytes(w.bytes());
  ASSERT_FALSE(facts.ok());
  EXPECT_EQ(facts.error().reason.find('\x1b'), std::string::npos) << facts.error().reason;
}

TEST(GgufReader, RandomDamageNeverCrashesNorAllocatesPastTheFile) {
  GgufWriter w;
  w.string("general.architecture", "llama").strings("tokenizer.ggml.tokens", {"a", "bb", "ccc"});
  // An array holding one array of two u32 values, 1 and 2, so that damage also reaches the type
  // and count fields of an inner level.
  w.raw("nested", 9, le(9, 4) + le(1, 8) + le(4, 4) + le(2, 8) + le(1, 4) + le(2, 4));
  w.tensor("x", {32}, 2).tensor("y", {8}).tensor("z", {256}, 12);
  const std::string base = w.bytes();
  // Edits stay below the data offset, where the counts, lengths and types are; changed tensor data
  // would test nothing in the header.
  const std::size_t header = w.dataOffset();
  // The seed is fixed and the generator's sequence is set by the C++ standard, so the round number
  // printed on a failure is enough to find the same bytes again.
  std::mt19937 random(32);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = base;
    // One to four edits. They may hit the same byte or write the value already there, so a round
    // can leave the file undamaged.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % header;
      // A random byte, or a field's byte set to all ones, which turns counts
      // and lengths into huge ones.
      bytes[at] = random() % 2 ? static_cast<char>(random()) : '\xff';
    }
    // About one round in four also cuts the file, to any length from 0 to one byte less than it
    // had, so the empty file can come up too.
    if (random() % 4 == 0) bytes.resize(random() % bytes.size());
    UniqueFd fd = memoryFile(bytes);
    // Reset only after the file has been built, and with readModel called directly instead of
    // through readBytes, so that the test's own copies do not count as the reader's.
    testing::resetLargestAllocation();
    auto facts = readModel(fd.get(), bytes.size());
    // The largest single allocation may be the file's size plus 128 KiB of slack. A length field
    // turned into a huge number and used for a buffer before being checked against the file would
    // go far beyond that.
    EXPECT_LE(testing::largestAllocation(), bytes.size() + 128 * 1024) << "round " << round;
    if (facts.ok()) {
      ++accepted;
      // Damage may still give a readable file, but then each tensor has to end within the bytes
      // that are really there, after any cut.
      for (const auto& t : facts->tensors) EXPECT_LE(facts->dataOffset + t.offset + t.bytes, bytes.size());
    }
  }
  // Some damage lands in values that do not matter, and the file still reads.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tavix::gguf
