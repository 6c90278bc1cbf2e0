/*
 * Checks runCommandInherit with real shell commands: how a child's end becomes a status, how a
 * program is looked up along the given PATH, and in which order parent and child output appear.
 */
#include "finalize/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "finalize/test_helpers.h"

namespace tavix::finalize {
namespace {

using testing::TempDir;

TEST(RunCommandInherit, MapsOutcomesToStatus) {
  TempDir tmp;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "exit 0"}, 0},
      {"sh", {"-c", "exit 7"}, 7},  // looked up along PATH
      {"/bin/sh", {"-c", "exit 255"}, 255},
      {"/bin/sh", {"-c", "kill -KILL $$"}, -1},
      {tmp / "missing", {}, 1},
      {"no-such-program-for-tavix-tests", {}, 1},
      {tmp.path(), {}, 1},  // a directory
      // Arguments arrive unchanged, one by one, with no shell between.
      {"/bin/sh", {"-c", "[ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME;*' ]", "sh", "a b", "$HOME;*"}, 0},
      // Standard input is the null device, never the terminal.
      {"/bin/sh", {"-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"}, 0},
  };
  // A signal gives -1, which no exit code can equal. A program that cannot be started gives 1, the
  // same as one that exits with 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args.back()));
    EXPECT_EQ(runCommandInherit(c.program, c.args, "/usr/bin:/bin"), c.status);
  }
}

TEST(RunCommandInherit, RefusesMatchThroughRelativePathEntry) {
  TempDir tmp;
  testing::writeFile(tmp / "bin/tool", "#!/bin/sh\nexit 3\n");
  chmod((tmp / "bin/tool").c_str(), 0755);
  struct Case {
    std::string path;
    std::string cwd;
    int status;
  };
  // The tool exits with 3, so 3 proves that it ran and 1 that it was refused. In the third case an
  // absolute match follows, but the search must not go on to it.
  const Case cases[] = {
      {tmp / "bin", tmp.path(), 3},
      {"bin", tmp.path(), 1},
      {"bin:" + (tmp / "bin"), tmp.path(), 1},  // the first match decides
      {":/usr/bin", tmp / "bin", 1},            // an empty entry is the working directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::ScopedChdir inside(c.cwd);
    EXPECT_EQ(runCommandInherit("tool", {}, c.path), c.status);
  }
}

TEST(RunCommandInherit, OurOutputComesBeforeTheChilds) {
  std::string printed;
  {
    testing::StdoutCapture capture;
    // Without a newline the text stays in the stdio buffer, so it comes first only if it is
    // flushed before the child writes.
    std::fputs("before ", stdout);
    EXPECT_EQ(runCommandInherit("/bin/sh", {"-c", "echo child"}), 0);
    printed = capture.text();
  }
  EXPECT_EQ(printed, "before child\n");
}

}  // namespace
}  // namespace tavix::finalize
