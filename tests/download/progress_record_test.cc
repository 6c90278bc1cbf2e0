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
    for (auto [start, end] : c.added) set.add(start, end);
    EXPECT_EQ(rangesOf(set), c.merged);
    EXPECT_EQ(set.prefix(), c.prefix);
    EXPECT_EQ(set.missing(100), c.missingOf100);
  }
}

TEST(ProgressRecordTest, RoundTripsAndRefusesWhatIsNotARecord) {
  TempDir dir;
  const std::string path = dir / "m.gguf.tavix-progress";
  download::ProgressRecord record;
  record.size = 1000;
  record.identity = "etag:\"abc def\"";
  record.complete.add(0, 100);
  record.complete.add(500, 700);
  ASSERT_TRUE(download::writeRecord(path, record).ok());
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

}  // namespace
}  // namespace tavix::testing
