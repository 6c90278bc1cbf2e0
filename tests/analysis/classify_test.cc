#include "analysis/classify.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavix {
namespace {

TEST(ClassifyFile, KindFromPath) {
  struct Case {
    const char *path, *type;
  };
  const Case cases[] = {
      {"model-Q4_K_M.gguf", "standard"},
      {"mmproj-model-f16.gguf", "mmproj"},
      {"sub/MMPROJ/model-mtp-f16.gguf", "mmproj"},  // projector wins over draft marks
      {"MTP-model-Q8_0.gguf", "mtp"},
      {"mtp_model.gguf", "mtp"},
      {"mtp/model-Q8_0.gguf", "mtp"},
      {"a/mtp/model.gguf", "mtp"},
      {"model-MTPx-Q8_0.gguf", "mtp"},  // no word boundary needed
      {"model_mtp.gguf", "mtp"},
      {"smtp-model.gguf", "standard"},
      {"mtpmodel/x.gguf", "standard"},
      {"mtp", "standard"},               // too short for the "mtp-" prefix test
      {"x-mtp/model.gguf", "standard"},  // "-mtp" only counts in the file's own name
      {"model_dspark.gguf", "dspark"},
      {"DSPARK-model.gguf", "dspark"},
      {"a/dspark/m.gguf", "dspark"},
      {"dflash/model.gguf", "dflash"},
      {"model-dflash-q4_0.gguf", "dflash"},
      {"drafts/model-Q4_0.gguf", "draft"},  // directories count for "draft"
      {"model-speculative-Q4_0.gguf", "draft"},
      {"model-draft-mtp.gguf", "mtp"},   // mtp row before draft row
      {"model-mtp-dspark.gguf", "mtp"},  // mtp row before dspark row
      {"model-dspark-dflash.gguf", "dspark"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyFile(c.path).Type, c.type) << c.path;
}

TEST(ClassifyFile, TagAndPrefixGoWithType) {
  struct Case {
    const char *path, *type, *tag, *prefix;
  };
  const Case cases[] = {
      {"m.gguf", "standard", "", ""},
      {"mmproj.gguf", "mmproj", " [mmproj]", "mmproj-"},
      {"mtp-m.gguf", "mtp", " [draft:mtp]", "mtp-"},
      {"dspark-m.gguf", "dspark", " [draft:dspark]", "dspark-"},
      {"dflash-m.gguf", "dflash", " [draft:dflash]", "dflash-"},
      {"draft-m.gguf", "draft", " [draft]", "draft-"},
  };
  for (const auto& c : cases) {
    FileClass got = classifyFile(c.path);
    EXPECT_EQ(got.Type, c.type) << c.path;
    EXPECT_EQ(got.Tag, c.tag) << c.path;
    EXPECT_EQ(got.Prefix, c.prefix) << c.path;
  }
}

TEST(ExtractQuant, LabelAtEndOfName) {
  struct Case {
    const char *name, *label;
  };
  const Case cases[] = {
      {"model-Q4_K_M", "Q4_K_M"},
      {"model-q4_k_m.gguf", "Q4_K_M"},
      {"model.Q8_0", "Q8_0"},
      {"model_bf16", "BF16"},
      {"model-UD-Q4_K_XL", "UD-Q4_K_XL"},  // UD form tried first at the same start
      {"model-iq4_xs", "IQ4_XS"},
      {"model-FP8_E4M3", "FP8_E4M3"},
      {"model-fp8", "FP8"},
      {"model-FP16", "FP16"},
      {"model-F16", "F16"},
      {"model-TQ1_0", "TQ1_0"},
      {"model-f32.GGUF", "F32"},              // capital ending kept, then absorbed by the pattern
      {"model-Q4_K_M.GGUF.gguf", "Q4_K_M"},   // one ending dropped, the other absorbed
      {"model-Q4_K_M.gguf-extra", "Q4_K_M"},  // ".gguf" after the label need not end the text
      {"model-Q4_K_M-extra", "-"},
      {"Q4_K_M", "-"},
      {"model", "-"},
      {"", "-"},
      {"model-Q4_K_M.bin", "-"},
      // Leftmost start wins: the label begins at the first separator that
      // leads to a match, so "Q8_0-Q4_K" is not a label but "Q4_K" alone is.
      {"a-Q8_0-Q4_K", "Q4_K"},
      {"a-Q8_0_Q4_K", "Q8_0_Q4_K"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractQuant(c.name), c.label) << c.name;
}

TEST(ExtractQuant, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 200; ++k) got[i] = extractQuant("model-iq4_xs.gguf");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "IQ4_XS");
}

TEST(GetOutputFileName, LowerCaseWithPrefixUnlessShown) {
  struct Case {
    const char *name, *prefix, *out;
  };
  const Case cases[] = {
      {"Model-Q4_K_M", "", "model-q4_k_m.gguf"},
      {"Model-Q4_K_M.gguf", "", "model-q4_k_m.gguf"},
      {"Model-Q4_K_M.GGUF", "", "model-q4_k_m.gguf"},  // lower-cased before the ending test
      {"dir/Sub/Model-Q8_0", "", "model-q8_0.gguf"},
      {"mmproj-Model-F16", "mmproj-", "mmproj-model-f16.gguf"},
      {"Model-mmproj-F16", "mmproj-", "model-mmproj-f16.gguf"},
      {"Model-Q8_0", "mtp-", "mtp-model-q8_0.gguf"},
      {"Model-MTP-Q8_0", "mtp-", "model-mtp-q8_0.gguf"},
      {"Model", "draft-", "draft-model.gguf"},
      {"Model-Draft", "draft-", "model-draft.gguf"},
      {"mtp/Model", "mtp-", "mtp-model.gguf"},  // only the base name is looked at
  };
  for (const auto& c : cases) {
    Quant q;
    q.Name = c.name;
    q.Prefix = c.prefix;
    EXPECT_EQ(getOutputFileName(q), c.out) << c.name << " " << c.prefix;
  }
}

}  // namespace
}  // namespace tavix
