// End-to-end runs over bytes already on this machine: a model verified by an
// earlier run, and blobs in the hub's shared local cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>

#include "support/fake_hub.h"
#include "support/process.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::sha256Hex;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

const char* kRepo = "owner/model";

class ReuseRunTest : public testing::HubRunTest {
 protected:
  // Each run reads the scratch cache, never this machine's.
  RunResult run(std::map<std::string, std::string> extraEnv = {}) {
    testing::RunOptions o = options({kRepo, "1"});
    o.env["HF_HUB_CACHE"] = cache.path();
    for (auto& [name, value] : extraEnv) o.env[name] = value;
    return runProgram(tavixBinary(), o);
  }

  int downloads(const std::string& path) {
    int n = 0;
    for (const auto& request : hub.requestsTo(FakeHub::resolvePath(kRepo, path))) n += request.method == "GET";
    return n;
  }

  TempDir cache;
};

// A model that an earlier run verified is skipped on the strength of its mark
// alone, as long as it is the same file with the same time; any change brings
// back the full check.
TEST_F(ReuseRunTest, AVerifiedModelIsNotReadAgainUntilItChanges) {
  const std::string content(200000, 'v'), impostor(200000, 'i');
  hub.addFile(kRepo, "v-Q4_0.gguf", content);
  const std::string model = work / "v-q4_0.gguf";
  ASSERT_EQ(run().exitCode, 0);
  if (::getxattr(model.c_str(), "user.tavix.verified", nullptr, 0) < 0) {
    GTEST_SKIP() << "no extended attributes on this file system";
  }
  // Other bytes of the same size behind the same time: only a run that does
  // not read the file keeps them.
  auto swapBytes = [&](bool keepTime) {
    if (keepTime) {
      testing::writeFileKeepingTime(model, impostor);
    } else {
      writeFile(model, impostor);
    }
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string expectedBytes;
    int downloads;
  };
  const std::vector<Step> steps = {
      {"marked and unchanged to the mark's eye", [&] { swapBytes(true); }, impostor, 0},
      {"modified", [&] { swapBytes(false); }, content, 1},
      {"touched, bytes intact: hashed and marked again",
       [&] { ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), nullptr, 0), 0); }, content, 0},
      {"the new mark holds", [&] { swapBytes(true); }, impostor, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    hub.clearLog();
    RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(model), step.expectedBytes);
    EXPECT_EQ(downloads("v-Q4_0.gguf"), step.downloads);
    if (step.downloads == 0) {
      EXPECT_NE(r.out.find("Skipping existing verified file: v-q4_0.gguf\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace tavix
