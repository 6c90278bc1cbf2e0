/*
 * Runs the real binary with -v and expects the exact version line and an empty error stream.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace tavix {
namespace {

using testing::runProgram;
using testing::tavixBinary;

TEST(Binary, VersionLine) {
  auto r = runProgram(tavixBinary(), {.args = {"-v"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tavix (v2.3)\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavix
