/*
 * Hashes files written to a temporary directory, compares the lowercase hex digests with expected
 * ones, and checks the error for a path that doesn't exist.
 */
#include "download/sha256.h"

#include <gtest/gtest.h>

#include "download/fakes.h"
#include "support/process.h"

namespace tavix::testing {
namespace {

using download::computeSHA256;

TEST(ComputeSHA256, DigestsOfFiles) {
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "abc", "abc");
  // 3145733 bytes is odd, so with any even read size the last read is partial.
  const std::string large = patternBody((3 << 20) + 5);  // spans several reads
  writeFile(dir / "large", large);

  EXPECT_EQ(computeSHA256(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(computeSHA256(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(computeSHA256(dir / "large").value(), sha256Hex(large));

  auto missing = computeSHA256(dir / "missing");
  ASSERT_FALSE(missing.ok());
  // The ending is the C library's text for ENOENT, matched exactly.
  EXPECT_EQ(missing.error().message, "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace tavix::testing
