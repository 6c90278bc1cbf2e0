// The bash completion of doc/, driven through an interactive bash on a
// terminal, so that what readline does with the offered words is what is
// checked: after an option's "=" it replaces only what follows the "=".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/pty.h"

namespace tavix {
namespace {

using testing::PtyProcess;
using testing::TempDir;

struct Case {
  std::string typed, completed;
};

// Types each case's text and a Tab into an interactive bash that ran `setup`
// and then read the completion, and expects the line to read `completed`.
// Never an escaped "=" nor a doubled ":" on the line.
void expectCompletions(const std::string& setup, const std::vector<Case>& cases, const TempDir& dir) {
  PtyProcess bash("/bin/bash", {"--norc", "--noprofile", "-i"},
                  {{"PS1", "$ "}, {"TERM", "dumb"}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}});
  auto atPrompt = [&] { return bash.waitUntil([](const std::string& out) { return out.ends_with("\n$ "); }); };
  bash.send("cd '" + dir.path() + "' && " + setup + ". '" + testing::sourcePath("doc/tavix.bash-completion") +
            "' && echo READ''Y\r");
  ASSERT_TRUE(bash.waitUntil([](const std::string& out) { return out.ends_with("READY\r\n$ "); }))
      << ::testing::PrintToString(bash.output());
  for (const auto& c : cases) {
    const std::size_t from = bash.output().size();
    // What readline shows of the line once the completion is in; a bell may
    // come between, and backspaces over typed text that changes case.
    auto line = [&] {
      std::string shown;
      for (char ch : bash.output().substr(from)) {
        if (ch == '\b' && !shown.empty()) {
          shown.pop_back();
        } else if (ch != '\a') {
          shown += ch;
        }
      }
      return shown;
    };
    bash.send(c.typed + "\t");
    EXPECT_TRUE(bash.waitUntil([&](const std::string&) { return line() == c.completed; }))
        << setup << c.typed << ": " << ::testing::PrintToString(line());
    bash.send("\x15\r");  // clears the line and runs nothing; bash reads it after the completion
    ASSERT_TRUE(atPrompt()) << ::testing::PrintToString(bash.output());
    EXPECT_EQ(line().find("\\="), std::string::npos) << c.typed << ": " << ::testing::PrintToString(line());
    EXPECT_EQ(line().find("::"), std::string::npos) << setup << c.typed << ": " << ::testing::PrintToString(line());
  }
  bash.send("exit\r");
  bash.wait();
}

TEST(Completion, FileNamesAfterAnEqualsSign) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/models");
  testing::writeFile(dir / "llama-gguf-split", "");
  expectCompletions("",
                    {
                        {"tavix --output=", "tavix --output=models/"},
                        {"tavix --output=mo", "tavix --output=models/"},
                        {"tavix -o ", "tavix -o models/"},
                        {"tavix --set-llama-path=", "tavix --set-llama-path="},  // two candidates: nothing to add
                        {"tavix --set-llama-path=ll", "tavix --set-llama-path=llama-gguf-split "},
                        {"tavix --outp", "tavix --output="},
                    },
                    dir);
}

// A tag after owner/name: completes after the ":" whether COMP_WORDBREAKS
// splits words there (bash's default) or not, and with the bash-completion
// package loaded as without it. Right after the ":" the labels have no common
// start: nothing may be added, least of all another ":".
TEST(Completion, TagAfterTheRepository) {
  TempDir dir;
  const std::vector<Case> cases = {
      {"tavix owner/name:", "tavix owner/name:"},
      {"tavix owner/name:q8", "tavix owner/name:Q8_0 "},
      {"tavix -r owner/name:Q4_K_", "tavix -r owner/name:Q4_K_"},  // Q4_K_S and Q4_K_M
      {"tavix owner/name:iq", "tavix owner/name:IQ4_XS "},
  };
  std::vector<std::string> setups = {"", "COMP_WORDBREAKS=${COMP_WORDBREAKS//:} && "};
  const std::string package = "/usr/share/bash-completion/bash_completion";
  if (testing::exists(package)) {
    for (std::size_t i = 0, n = setups.size(); i < n; ++i) setups.push_back(". " + package + " && " + setups[i]);
  }
  for (const std::string& setup : setups) expectCompletions(setup, cases, dir);
}

}  // namespace
}  // namespace tavix
