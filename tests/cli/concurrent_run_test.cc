// Two runs of the real binary for the same quant and folder at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_hub.h"
#include "support/process.h"

namespace tavix {
namespace {

using namespace testing;

// The second run stops before touching the folder; the first is not disturbed
// and finishes with the right file.
TEST(ConcurrentRunTest, ASecondRunOfTheSameQuantStopsAndTheFirstFinishes) {
  FakeHub hub;
  TempDir home, work;
  const std::string content = std::string(200000, 'a') + std::string(200000, 'b');
  hub.addFile("owner/model", "slow-Q4_0.gguf", content);
  Fault slow;
  slow.method = "GET";
  slow.times = 1;
  slow.stallAfter = 100000;
  slow.stallFor = std::chrono::milliseconds(1500);
  hub.addFault(FakeHub::resolvePath("owner/model", "slow-Q4_0.gguf"), slow);

  RunOptions o;
  o.args = {"owner/model", "1"};
  o.env = {
      {"HOME", home.path()}, {"HF_TOKEN", "secret-token"}, {"HF_ENDPOINT", hub.baseURL()}, {"PATH", "/usr/bin:/bin"}};
  o.stdinText = "\n";
  o.cwd = work.path();
  Child first(tavixBinary(), o);
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    for (const auto& request : hub.requestsTo(FakeHub::resolvePath("owner/model", "slow-Q4_0.gguf")))
      started = started || request.method == "GET";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);

  RunResult second = runProgram(tavixBinary(), o);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_TRUE(
      second.out.ends_with("\nDownloading to .incomplete_slow-q4_0...\n"
                           "another tavix is downloading this quant into .incomplete_slow-q4_0\n"))
      << second.out;
  int gets = 0;
  for (const auto& request : hub.requestsTo(FakeHub::resolvePath("owner/model", "slow-Q4_0.gguf")))
    gets += request.method == "GET";
  EXPECT_EQ(gets, 1);

  RunResult r = first.wait();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(work / "slow-q4_0.gguf"), content);
}

}  // namespace
}  // namespace tavix
