// The verdict on a finished file before it takes its name.
#include "download/model_check.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/fd.h"
#include "support/gguf_writer.h"

namespace tavix::download {
namespace {

using Verdict = ModelCheck::Verdict;

// The same cut bytes run three times to show what decides the verdict: refused without a matching
// digest, only warned about with one, and accepted as m.bin. Bytes that don't start with the magic
// pass even under a .gguf name, while the four magic bytes alone are enough to be judged as GGUF
// and refused.
TEST(ModelCheck, OnlyBrokenGgufModelsAreRefusedOrWarnedAbout) {
  const std::string model = testing::sampleModel(2);
  // One missing byte is enough: the last tensor's 32 bytes then end past the file, which is the
  // error both refused and warned cases quote.
  const std::string cut = model.substr(0, model.size() - 1);
  struct Case {
    const char* name;
    std::string path, bytes;
    bool digestMatched;
    Verdict verdict;
    std::string text;
  } cases[] = {
      {"a valid model", "dir/m.gguf", model, false, Verdict::Fine, ""},
      {"a cut model without digest", "dir/m.gguf", cut, false, Verdict::Refuse,
       "not a valid GGUF file: tensor \"blk.1.weight\"'s 32 bytes at offset 32 run past the end of the file (" +
           std::to_string(cut.size()) + " bytes) (at byte 149)"},
      {"a cut model whose digest matched", "dir/m.gguf", cut, true, Verdict::Warn,
       "Warning: dir/m.gguf does not read as a GGUF model: tensor \"blk.1.weight\"'s 32 bytes at offset 32 run past "
       "the end of the file (" +
           std::to_string(cut.size()) + " bytes) (at byte 149)"},
      {"other bytes named .gguf", "m.gguf", std::string(4096, 'x'), false, Verdict::Fine, ""},
      {"a cut model under another name", "m.bin", cut, false, Verdict::Fine, ""},
      {"shorter than the magic", "m.gguf", "GG", false, Verdict::Fine, ""},
      {"the magic alone", "m.gguf", "GGUF", false, Verdict::Refuse,
       "not a valid GGUF file: the header runs past the end of the file (at byte 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An anonymous memory file holds the bytes, so the case's path is just a name handed to the
    // check; nothing exists under it on disk.
    UniqueFd fd(::memfd_create("model", 0));
    ASSERT_EQ(writeAll(fd.get(), c.bytes.data(), c.bytes.size()).error, 0);
    ModelCheck check = checkFinishedModel(fd.get(), static_cast<std::int64_t>(c.bytes.size()), c.path, c.digestMatched);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.text, c.text);
  }
}

}  // namespace
}  // namespace tavix::download
