/*
 * Expected results for cleaning, joining, splitting and relating paths as text. An empty path
 * cleans to ".", yet joining only empty parts stays empty.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

// Each ".." cancels the element before it. In "a/../../b" the first cancels a and the second has
// nothing left, so it stays: "../b". At the root it is dropped instead.
TEST(CleanPath, Lexical) {
  struct Case {
    const char *in, *out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//a//", "/a"},
      {"./.incomplete_x", ".incomplete_x"},
      {"models/", "models"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(JoinPath, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(joinPath(".", "model.gguf"), "model.gguf");
  EXPECT_EQ(joinPath("models/", ".incomplete_m"), "models/.incomplete_m");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/home/u", ".config", "tavix"), "/home/u/.config/tavix");
  EXPECT_EQ(joinPath("d", "x/../a"), "d/a");
}

TEST(BaseAndDirName, LastElement) {
  EXPECT_EQ(baseName("a/b/c.gguf"), "c.gguf");
  EXPECT_EQ(baseName("c.gguf"), "c.gguf");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(dirName("a/b/c.gguf"), "a/b");
  EXPECT_EQ(dirName("c.gguf"), ".");
}

// From "a/b" to "c" takes two steps up, then c. From "../x" to "a" there is no answer, since the
// way back down needs the current directory's name, which the text does not hold.
TEST(RelativePath, LikeFilepathRel) {
  EXPECT_EQ(relativePath("d", "d"), ".");
  EXPECT_EQ(relativePath("d", "d/a"), "a");
  EXPECT_EQ(relativePath("d", "d/../e"), "../e");
  EXPECT_EQ(relativePath("", "a"), "a");
  EXPECT_EQ(relativePath("a/b", "c"), "../../c");
  EXPECT_EQ(relativePath("d", "/d/a"), std::nullopt);
  EXPECT_EQ(relativePath("../x", "a"), std::nullopt);
}

}  // namespace
}  // namespace tavix
