// A fake hub, a private HOME and a working directory for runs of the real
// binary, with the environment that points it at them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fake_hub.h"
#include "support/process.h"

namespace tavix::testing {

class HubRunTest : public ::testing::Test {
 protected:
  // The arguments and standard input of one run; a token and no merge tool
  // on PATH, nothing else from this process's environment.
  RunOptions options(std::vector<std::string> args, std::string stdinText = "\n") {
    RunOptions o;
    o.args = std::move(args);
    o.env = {
        {"HOME", home.path()}, {"HF_TOKEN", "secret-token"}, {"HF_ENDPOINT", hub.baseURL()}, {"PATH", "/usr/bin:/bin"}};
    o.stdinText = std::move(stdinText);
    o.cwd = work.path();
    return o;
  }

  FakeHub hub;
  TempDir home, work;
};

}  // namespace tavix::testing
