/*
 * Pins the text of the quant table: borders, header, column widths, alignment, and how sizes and
 * types read. The tests build records with one small helper, then either compare the whole text
 * with borders drawn from run lengths or split it into lines and look at single rows. In the split
 * text the top border is at index 0, the header at 1, the rule at 2 and the data rows start at 3,
 * with the bottom border last.
 */
#include "console/table.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "common/text.h"

namespace tavix {
namespace {

Quant quant(std::string name, std::string quantType, ModelType type, std::int64_t size) {
  Quant q;
  q.Name = std::move(name);
  q.QuantType = std::move(quantType);
  q.Type = std::move(type);
  q.TotalSize = size;
  q.Files = {q.Name + ".gguf"};
  return q;
}

// Each run is a column's content width plus one blank on either side. The dash is appended in a
// loop because it takes three bytes in UTF-8 and so cannot be the fill character of a std::string.
std::string border(const std::vector<int>& runs, const char* left, const char* junction, const char* right) {
  std::string out = left;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += junction;
    for (int k = 0; k < runs[i]; ++k) out += "─";
  }
  return out + right + "\n";
}

// getline drops each newline, and the final one adds no empty entry, so the size of the result is
// the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Table, SingleQuantExactText) {
  // 2^32 bytes are 4,294,967,296: 4.29 in units of 1000^3, exactly 4.00 in units of 1024^3.
  const std::vector<Quant> quants = {quant("m-Q4_K_M", "Q4_K_M", "", std::int64_t{1} << 32)};
  const std::vector<int> runs = {3, 13, 8, 12, 9, 10};
  const std::string want =
      border(runs, "┌", "┬", "┐") + "│ # │ Model Quant │ Quant  │ Model Type │      GB │      GiB │\n" +
      border(runs, "├", "┼", "┤") + "│ 1 │ m-Q4_K_M    │ Q4_K_M │ standard   │ 4.29 GB │ 4.00 GiB │\n" +
      border(runs, "└", "┴", "┘");
  EXPECT_EQ(formatTable(quants), want);
}

TEST(Table, EmptyListGivesBordersAndHeader) {
  const std::vector<Quant> none;
  // Without rows the header words alone set the widths: "GB" takes 2 columns, so its run is 4.
  const std::vector<int> runs = {3, 13, 7, 12, 4, 5};
  EXPECT_EQ(formatTable(none), border(runs, "┌", "┬", "┐") + "│ # │ Model Quant │ Quant │ Model Type │ GB │ GiB │\n" +
                                   border(runs, "├", "┼", "┤") + border(runs, "└", "┴", "┘"));
}

TEST(Table, TypeShownAsDisplayForm) {
  struct Case {
    const char *type, *shown;
  };
  // An empty type reads as standard, and the match is case-sensitive: "mtp" gains the prefix while
  // "MTP" is shown as given.
  const Case cases[] = {
      {"", "standard    "},       {"standard", "standard    "}, {"mtp", "draft:mtp   "},
      {"dspark", "draft:dspark"}, {"dflash", "draft:dflash"},   {"draft", "draft       "},
      {"mmproj", "mmproj      "}, {"vision", "vision      "},   {"MTP", "MTP         "},
  };
  // One table holding every kind: "draft:dspark" widens the column to 12.
  std::vector<Quant> quants;
  for (const auto& c : cases) quants.push_back(quant("m", "Q8_0", c.type, 1));
  auto got = lines(formatTable(quants));
  // Three lines above the rows and one below make the 4. A wrong count has to stop the test here,
  // because the indexing below relies on it.
  ASSERT_EQ(got.size(), quants.size() + 4);
  EXPECT_EQ(got[1], "│ # │ Model Quant │ Quant │ Model Type   │     GB │    GiB │");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[3 + i],
              "│ " + std::to_string(i + 1) + " │ m           │ Q8_0  │ " + cases[i].shown + " │ 1.00 B │ 1.00 B │")
        << cases[i].type;
  }
}

// The header "#" is right-aligned like the numbers under it.
TEST(Table, EmptyQuantTypeShowsDashAndNumbersAlignRight) {
  std::vector<Quant> quants;
  // The tenth row makes the number column two wide. 512,000,000 / 1,048,576 gives the 488.28 MiB.
  for (int i = 0; i < 10; ++i) quants.push_back(quant("m", "", "standard", 512'000'000));
  auto got = lines(formatTable(quants));
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got[1], "│  # │ Model Quant │ Quant │ Model Type │        GB │        GiB │");
  EXPECT_EQ(got[3], "│  1 │ m           │ -     │ standard   │ 512.00 MB │ 488.28 MiB │");
  EXPECT_EQ(got[12], "│ 10 │ m           │ -     │ standard   │ 512.00 MB │ 488.28 MiB │");
}

TEST(Table, MultiByteNamesWidenByBytesButPadByCodePoints) {
  // 19 bytes, 13 code points: the column is 19 wide, so the name gets 6
  // blanks and every line comes out the same number of code points long.
  const std::vector<Quant> quants = {quant("модель-Q4_K_M", "Q4_K_M", "", 1000), quant("a", "Q8_0", "", 1000)};
  // 1000 bytes reach the decimal KB but stay under 1024, so the binary column still counts in
  // bytes.
  auto got = lines(formatTable(quants));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3], "│ 1 │ модель-Q4_K_M       │ Q4_K_M │ standard   │ 1.00 KB │ 1000.00 B │");
  EXPECT_EQ(got[4], "│ 2 │ a                   │ Q8_0   │ standard   │ 1.00 KB │ 1000.00 B │");
  for (const auto& line : got) EXPECT_EQ(codePointCount(line), codePointCount(got[0])) << line;
}

TEST(Table, KeepsGivenOrderAndAcceptsSharedReferences) {
  std::vector<std::shared_ptr<Quant>> quants = {std::make_shared<Quant>(quant("big", "Q8_0", "", 2000)),
                                                std::make_shared<Quant>(quant("small", "Q2_K", "", 1000))};
  // The larger quant was given first, so sorting by ascending size would swap these rows.
  auto got = lines(formatTable(quants));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got[3].find("│ 1 │ big "), std::string::npos);
  EXPECT_NE(got[4].find("│ 2 │ small "), std::string::npos);
}

TEST(Table, RenderPrintsTheTextToStdout) {
  const std::vector<Quant> quants = {quant("m-Q4_K_M", "Q4_K_M", "", 1)};
  testing::internal::CaptureStdout();
  renderTable(quants);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), formatTable(quants));
}

}  // namespace
}  // namespace tavix
