/*
 * Checks which symbolic links stop a download's destination from being opened, using real folders
 * and links in two temporary directories. One holds the output folder, the other stands for a
 * place of the user's that the links lead to.
 */
#include "download/destination.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace tavix::download {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// From the quant folder down nothing is opened through a link, while the way
// to the output directory may lead through the user's own.
TEST(OpenDestination, NeverThroughALinkBelowTheQuantFolder) {
  TempDir tmp, elsewhere;
  namespace fs = std::filesystem;
  writeFile(elsewhere / "f.gguf", "the user's");
  fs::create_directories(tmp / "out/.incomplete_q");
  fs::create_directory_symlink(elsewhere.path(), tmp / "linked-out");
  fs::create_directory_symlink(elsewhere.path(), tmp / "out/.incomplete_link");
  fs::create_directory_symlink(elsewhere.path(), tmp / "out/.incomplete_q/sub");
  fs::create_symlink(elsewhere / "f.gguf", tmp / "out/.incomplete_q/f.gguf");
  struct Case {
    std::string dest;
    std::string error;  // empty: opens
  };
  // The two refusals differ: one names the linked folder met on the way, the other the file itself
  // being a link. In the cases that open, folders the setup did not create, such as new/deeper,
  // must be made by the call.
  const Case cases[] = {
      {tmp / "out/.incomplete_link/f.gguf", "refusing to follow symbolic link " + (tmp / "out/.incomplete_link")},
      {tmp / "out/.incomplete_q/sub/f.gguf", "refusing to follow symbolic link " + (tmp / "out/.incomplete_q/sub")},
      {tmp / "out/.incomplete_q/f.gguf", "refusing to write through symlink: " + (tmp / "out/.incomplete_q/f.gguf")},
      {tmp / "out/.incomplete_q/new/deeper/g.gguf", ""},
      {tmp / "linked-out/.incomplete_r/g.gguf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto opened = openDestination(c.dest, O_TRUNC);
    EXPECT_EQ(opened.ok() ? "" : opened.error().message, c.error);
    if (opened) {
      EXPECT_EQ(::write(opened->get(), "x", 1), 1);
    }
  }
  // Opening through the link with O_TRUNC would have emptied this file even without a write.
  EXPECT_EQ(readFile(elsewhere / "f.gguf"), "the user's");
  EXPECT_EQ(readFile(elsewhere / ".incomplete_r/g.gguf"), "x");
}

}  // namespace
}  // namespace tavix::download
