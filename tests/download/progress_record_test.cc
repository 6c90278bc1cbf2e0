/*
 * Checks the byte-range set that tracks which parts of a file are complete, and the text record
 * that stores such a set with the file's size and identity. Ranges are half-open pairs of start
 * and end. The set is tested in memory; the record goes through a real file in a temporary folder,
 * where a helper writes it, the reader must give the same values back, and altered texts must be
 * refused.
 */
#include "download/progress_record.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace tavix::testing {
namespace {

using download::RangeSet;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Ranges rangesOf(const RangeSet& set) { return Ranges(set.ranges().begin(), set.ranges().end()); }

TEST(RangeSetTest, MergesTouchingAndOverlappingRanges) {
  struct Case {
    std::string name;
    Ranges added;
    Ranges merged;
    // End of the range that starts at byte 0, or 0 when byte 0 is missing: {0, 10} and {50, 60}
    // give 10, while {5, 45} gives 0 although it holds 40 bytes.
    std::int64_t prefix;
    Ranges missingOf100;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, {{0, 100}}},
      {"touching ends join", {{0, 10}, {10, 20}}, {{0, 20}}, 20, {{20, 100}}},
      {"out of order, gap kept", {{50, 60}, {0, 10}}, {{0, 10}, {50, 60}}, 10, {{10, 50}, {60, 100}}},
      {"one range swallows several", {{10, 20}, {30, 40}, {5, 45}}, {{5, 45}}, 0, {{0, 5}, {45, 100}}},
      {"overlap on the left", {{20, 40}, {10, 25}}, {{10, 40}}, 0, {{0, 10}, {40, 100}}},
      {"empty range ignored", {{7, 7}}, {}, 0, {{0, 100}}},
      {"whole file", {{0, 60}, {60, 100}}, {{0, 100}}, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSet set;
    // Added in the order listed, since the merged result must not depend on it: {5, 45} arrives
    // last and has to absorb both {10, 20} and {30, 40}.
    for (auto [start, end] : c.added) set.add(start, end);
    EXPECT_EQ(rangesOf(set), c.merged);
    EXPECT_EQ(set.prefix(), c.prefix);
    EXPECT_EQ(set.missing(100), c.missingOf100);
  }
}

// Writes a record of a file of `size` bytes at path, claiming `ranges`.
void writeRecordOf(const std::string& path, std::int64_t size, const std::string& identity, const Ranges& ranges) {
  // record.file keeps its default value, which the writer puts down as "file 0 0 0"; a case
  // further down searches for exactly that line.
  download::ProgressRecord record;
  record.size = size;
  record.identity = identity;
  for (auto [start, end] : ranges) record.complete.add(start, end);
  ASSERT_TRUE(download::writeRecord(path, record).ok());
}

TEST(ProgressRecordTest, RoundTripsAndRefusesWhatIsNotARecord) {
  TempDir dir;
  const std::string path = dir / "m.gguf.tavix-progress";
  // The identity has a space and quotes in it, so a reader that split the line at spaces would
  // lose part of it.
  writeRecordOf(path, 1000, "etag:\"abc def\"", {{0, 100}, {500, 700}});
  auto read = download::readRecord(path);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->size, 1000);
  EXPECT_EQ(read->identity, "etag:\"abc def\"");
  EXPECT_EQ(rangesOf(read->complete), (Ranges{{0, 100}, {500, 700}}));
  EXPECT_FALSE(exists(path + ".tmp"));

  const std::vector<std::string> broken = {
      "",
      "something else\n",
      "tavix-progress 1\nsize 1000\nidentity x\nrange 0 100\n",        // cut short
      "tavix-progress 1\nsize 1000\nidentity x\nrange 0 2000\nend\n",  // beyond the size
      "tavix-progress 1\nsize 1000\nidentity x\nrange 9 3\nend\n",
      "tavix-progress 1\nsize -5\nidentity x\nend\n",
      "tavix-progress 1\nidentity x\nend\n",
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    writeFile(path, text);
    EXPECT_FALSE(download::readRecord(path).ok());
  }
  EXPECT_FALSE(download::readRecord(dir / "absent").ok());
}

// A record is read only in exactly the form the writer gives it: each case
// changes the written text in one way, and the reader refuses every one.
TEST(ProgressRecordTest, RefusesEveryTextNotExactlyAsWritten) {
  TempDir dir;
  const std::string path = dir / "m.gguf.tavix-progress";
  writeRecordOf(path, 100, "etag:\"v1\"", {{0, 10}, {50, 100}});
  const std::string written = readFile(path);
  // The unchanged text must be accepted, or the refusals below would prove nothing about the
  // single change in each case.
  ASSERT_TRUE(download::readRecord(path).ok());

  struct Case {
    std::string what;
    std::string from, to;  // the first `from` in the written text becomes `to`
  };
  // The second range written above ends exactly at the size, 100, and is accepted, so 101 is the
  // first end beyond it. Touching ranges are refused because the set would have joined them: 0 to
  // 10 and 10 to 100 would be written as one range, 0 to 100.
  const std::vector<Case> cases = {
      // Checked against the first size, the ranges would outlive the second.
      {"a size line twice", "end\n", "size 10\nend\n"},
      {"a range beyond the size", "range 50 100\n", "range 50 101\n"},
      {"ranges out of order", "range 0 10\nrange 50 100\n", "range 50 100\nrange 0 10\n"},
      {"ranges touching", "range 0 10\nrange 50 100\n", "range 0 10\nrange 10 100\n"},
      {"ranges overlapping", "range 0 10\nrange 50 100\n", "range 0 60\nrange 50 100\n"},
      {"an empty range", "range 0 10\n", "range 5 5\nrange 0 10\n"},
      {"a range backwards", "range 0 10\n", "range 10 0\n"},
      {"no end line", "end\n", ""},
      {"bytes after the end line", "end\n", "end\nrange 0 10\n"},
      {"a blank line after the end line", "end\n", "end\n\n"},
      {"no line break at the end", "end\n", "end"},
      {"an older version's header", "tavix-progress 2\n", "tavix-progress 1\n"},
      {"no identity line", "identity etag:\"v1\"\n", ""},
      {"no file line", "file 0 0 0\n", ""},
      {"a size with a leading zero", "size 100\n", "size 0100\n"},
      {"a range with a leading zero", "range 0 10\n", "range 00 10\n"},
      {"a size with a plus sign", "size 100\n", "size +100\n"},
      {"a range with a minus sign", "range 0 10\n", "range -0 10\n"},
      {"a size beyond 64 bits", "size 100\n", "size 99999999999999999999\n"},
      {"two spaces", "range 0 10\n", "range 0  10\n"},
      {"a trailing space", "size 100\n", "size 100 \n"},
      {"carriage returns", "range 0 10\n", "range 0 10\r\n"},
      {"an unknown line", "end\n", "note hello\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto at = written.find(c.from);
    // Without a match the replace below would throw std::out_of_range; stopping here shows the
    // written text that the case no longer fits.
    ASSERT_NE(at, std::string::npos) << written;
    std::string text = written;
    text.replace(at, c.from.size(), c.to);
    writeFile(path, text);
    EXPECT_FALSE(download::readRecord(path).ok()) << text;
  }
}

}  // namespace
}  // namespace tavix::testing
