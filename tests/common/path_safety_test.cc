/*
 * Tables of cases for two checks on file paths: one hands a relative path back unchanged or
 * refuses it with a message, the other decides whether a target lies inside a directory. The
 * refusal table compares whole messages, so wording, quoting and the order of the tests are all
 * fixed here. The cases create no files.
 */
#include "common/path_safety.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix {
namespace {

// Dots are refused only when a whole component is "." or "..", so "...", "..a" and "b.." are
// ordinary names. A colon counts only as the second byte: "ab:c" passes, while "C:x" is refused.
TEST(SanitizeRemotePath, AcceptsPlainRelativePathsUnchanged) {
  for (const char* path : {"model-Q4_K_M.gguf", "sub/dir/model.gguf", "..a/b", "a/...b", ".hidden/x", "...", "a/b..",
                           "C", "ab:c", "dir/модель.gguf"}) {
    auto got = sanitizeRemotePath(path);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().message;
    EXPECT_EQ(*got, path);
  }
}

// Inputs that break several rules show the order: "../a\0" reports its NUL rather than "..", and
// "/" reports an absolute path rather than an empty component.
TEST(SanitizeRemotePath, RefusesWithTheFirstFailingTest) {
  using namespace std::string_literals;
  struct Case {
    std::string path, message;
  };
  // The s suffix keeps the bytes from a NUL on; without it "a\0b" would arrive as just "a".
  // Literals such as "\x9b" "2J" are split because a hex escape would otherwise take the 2 as
  // another digit.
  const Case cases[] = {
      {"", "empty file name"},
      {"a\\b", R"(invalid characters in "a\\b")"},
      {"a\0b"s, R"(invalid characters in "a\x00b")"},
      {"/a\\b", R"(invalid characters in "/a\\b")"},  // before the absolute test
      {"../a\0"s, R"(invalid characters in "../a\x00")"},
      {"/etc/x", R"(absolute path "/etc/x")"},
      {"/", R"(absolute path "/")"},
      {"C:x", R"(drive-letter path "C:x")"},
      {"c:/x", R"(drive-letter path "c:/x")"},
      {"1:x", R"(drive-letter path "1:x")"},
      {"::", R"(drive-letter path "::")"},
      {"a//b", R"(unsafe path component in "a//b")"},
      {"a/", R"(unsafe path component in "a/")"},
      {"./a", R"(unsafe path component in "./a")"},
      {"a/./b", R"(unsafe path component in "a/./b")"},
      {"../a", R"(unsafe path component in "../a")"},
      {"a/..", R"(unsafe path component in "a/..")"},
      {".", R"(unsafe path component in ".")"},
      {"..", R"(unsafe path component in "..")"},
      {"a/\"..\"/../b\n", "unsafe path component in \"a/\\\"..\\\"/../b\\n\""},  // quoted with escapes
      // Control characters are tested last and refused as invalid characters.
      {"a\x1b]0;title\x07.gguf", R"(invalid characters in "a\x1b]0;title\a.gguf")"},
      {"m.gguf\n| 1 | fake", R"(invalid characters in "m.gguf\n| 1 | fake")"},
      {"tab\there", R"(invalid characters in "tab\there")"},
      {"del\x7f", R"(invalid characters in "del\x7f")"},
      {"c1\xc2\x9b"
       "2J",
       R"(invalid characters in "c1\u009b2J")"},
      {"raw\x9b"
       "2J",
       R"(invalid characters in "raw\x9b2J")"},
      {"/x\n", R"(absolute path "/x\n")"},  // an earlier test keeps its message
  };
  for (const auto& c : cases) {
    auto got = sanitizeRemotePath(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message, c.message) << c.path;
  }
}

// The directory itself does not count as inside. Both sides are cleaned first: "d/x/../a" becomes
// "d/a" and is inside, while "d/a/../.." climbs above d and is not. An empty directory acts as
// ".", and a relative path never matches an absolute one.
TEST(PathWithinDir, StrictlyInsideAfterLexicalCleaning) {
  struct Case {
    const char *dir, *target;
    bool inside;
  };
  const Case cases[] = {
      {"d", "d", false},          {"d", "d/", false},
      {"d", "d/a", true},         {"d", "d/x/../a", true},
      {"d", "d/../e", false},     {"d", "d/..", false},
      {"d", "d/a/../..", false},  {"d", "d/..x", true},
      {"d", "dx/a", false},  // a shared prefix of bytes is not a shared element
      {"d/", "d/a/", true},       {"./d", "d//a", true},
      {"d", "/d/a", false},       {"/abs", "abs/a", false},
      {"/abs", "/abs/a/b", true}, {"/abs", "/abs/../abs/a", true},
      {"/", "/a", true},          {"/", "/", false},
      {"/", "/..", false},        {"", "a", true},
      {".", "a", true},           {".", ".", false},
      {"", "../a", false},        {"../d", "../d/a", true},
      {"../d", "a", false},       {"a/b", "a/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithinDir(c.dir, c.target), c.inside) << c.dir << " | " << c.target;
  }
}

}  // namespace
}  // namespace tavix
