// The bash completion of doc/, driven through an interactive bash on a
// terminal, so that what readline does with the offered words is what is
// checked: after an option's "=" it replaces only what follows the "=".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/process.h"
#include "support/pty.h"

namespace tavix {
namespace {

using testing::PtyProcess;
using testing::TempDir;

TEST(Completion, FileNamesAfterAnEqualsSign) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/models");
  testing::writeFile(dir / "llama-gguf-split", "");
  struct Case {
    std::string typed, completed;
  } cases[] = {
      {"tavix --output=", "tavix --output=models/"},
      {"tavix --output=mo", "tavix --output=models/"},
      {"tavix -o ", "tavix -o models/"},
      {"tavix --set-llama-path=", "tavix --set-llama-path="},  // two candidates: nothing to add
      {"tavix --set-llama-path=ll", "tavix --set-llama-path=llama-gguf-split "},
      {"tavix --outp", "tavix --output="},
  };
  PtyProcess bash("/bin/bash", {"--norc", "--noprofile", "-i"},
                  {{"PS1", "$ "}, {"TERM", "dumb"}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}});
  auto atPrompt = [&] { return bash.waitUntil([](const std::string& out) { return out.ends_with("\n$ "); }); };
  bash.send("cd '" + dir.path() + "' && . '" + testing::sourcePath("doc/tavix.bash-completion") +
            "' && echo READ''Y\r");
  ASSERT_TRUE(bash.waitUntil([](const std::string& out) { return out.ends_with("READY\r\n$ "); }))
      << ::testing::PrintToString(bash.output());
  for (const auto& c : cases) {
    const std::size_t from = bash.output().size();
    // What readline shows of the line once the completion is in; a bell may
    // come between.
    auto line = [&] {
      std::string shown = bash.output().substr(from);
      std::erase(shown, '\a');
      return shown;
    };
    bash.send(c.typed + "\t");
    EXPECT_TRUE(bash.waitUntil([&](const std::string&) { return line() == c.completed; }))
        << c.typed << ": " << ::testing::PrintToString(line());
    bash.send("\x15\r");  // clears the line and runs nothing; bash reads it after the completion
    ASSERT_TRUE(atPrompt()) << ::testing::PrintToString(bash.output());
    EXPECT_EQ(line().find("\\="), std::string::npos) << c.typed << ": " << ::testing::PrintToString(line());
  }
  bash.send("exit\r");
  bash.wait();
}

}  // namespace
}  // namespace tavix
