// Stand-in for the shard merge tool in tests: "--merge FIRST-SHARD OUTPUT".
// Appends its arguments, one per line, to the file named by MERGE_DOUBLE_ARGS
// and behaves as MERGE_DOUBLE_MODE says:
//   ok (default)  write the merged model to OUTPUT, exit 0: for GGUF shards a
//                 GGUF holding all their tensors, otherwise the shards'
//                 concatenation
//   short         write the first three quarters of that, exit 0
//   half          write half of it, then exit with MERGE_DOUBLE_EXIT (default 1)
//   signal        write half of it, then kill itself with SIGKILL
//   nothing       write nothing, exit 0
// Like the real tool it refuses an OUTPUT that already exists (exit 1).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gguf/reader.h"
#include "support/gguf_writer.h"

namespace {

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  out += content.str();
  return true;
}

// One GGUF with the tensors of every shard in order (their data is not
// copied: the tests look at the header), and the first shard's
// architecture and context length.
bool mergeModels(const std::vector<std::string>& shards, std::string& out) {
  tavix::testing::GgufWriter merged;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    auto facts = tavix::gguf::readModelFile(shards[i]);
    if (!facts) return false;
    if (i == 0 && facts->architecture) {
      merged.string("general.architecture", *facts->architecture);
      if (facts->contextLength) {
        merged.u32(*facts->architecture + ".context_length", static_cast<std::uint32_t>(*facts->contextLength));
      }
    }
    for (const auto& t : facts->tensors) {
      merged.tensor(t.name, {static_cast<std::int64_t>(t.elements)}, t.type);
    }
  }
  out = merged.bytes();
  return true;
}

// All shards of the set: FIRST-SHARD names "<stem>-00001-of-<NNNNN>.gguf".
bool concatenateShards(const std::string& first, std::string& out) {
  std::size_t at = first.rfind("-00001-of-");
  if (at == std::string::npos) return false;
  std::string stem = first.substr(0, at);
  std::string countText = first.substr(at + 10, 5);
  int count = std::atoi(countText.c_str());
  std::vector<std::string> shards;
  for (int i = 1; i <= count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    shards.push_back(stem + "-" + number + "-of-" + countText + ".gguf");
  }
  if (tavix::gguf::hasMagicFile(first)) return mergeModels(shards, out);
  for (const auto& shard : shards) {
    if (!readWhole(shard, out)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = env("MERGE_DOUBLE_ARGS", "");
  if (!record.empty()) {
    std::ofstream log(record, std::ios::app);
    for (int i = 1; i < argc; ++i) log << argv[i] << "\n";
  }
  if (argc != 4 || std::string(argv[1]) != "--merge") return 64;
  std::string mode = env("MERGE_DOUBLE_MODE", "ok");
  if (mode == "nothing") return 0;

  std::string merged;
  if (!concatenateShards(argv[2], merged)) return 65;
  int out = open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    std::fprintf(stderr, "output %s exists or cannot be created\n", argv[3]);
    return 1;
  }
  std::size_t size = mode == "ok" ? merged.size() : mode == "short" ? merged.size() * 3 / 4 : merged.size() / 2;
  if (write(out, merged.data(), size) != static_cast<ssize_t>(size)) return 66;
  close(out);
  if (mode == "signal") kill(getpid(), SIGKILL);
  if (mode == "half") return std::atoi(env("MERGE_DOUBLE_EXIT", "1").c_str());
  return 0;
}
