// Stand-in for the shard merge tool in tests: "--merge FIRST-SHARD OUTPUT".
// Appends its arguments, one per line, to the file named by MERGE_DOUBLE_ARGS
// and behaves as MERGE_DOUBLE_MODE says:
//   ok (default)  write the shards' concatenation to OUTPUT, exit 0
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

// All shards of the set: FIRST-SHARD names "<stem>-00001-of-<NNNNN>.gguf".
bool concatenateShards(const std::string& first, std::string& out) {
  std::size_t at = first.rfind("-00001-of-");
  if (at == std::string::npos) return false;
  std::string stem = first.substr(0, at);
  std::string countText = first.substr(at + 10, 5);
  int count = std::atoi(countText.c_str());
  for (int i = 1; i <= count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    if (!readWhole(stem + "-" + number + "-of-" + countText + ".gguf", out)) return false;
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
  std::size_t size = mode == "ok" ? merged.size() : merged.size() / 2;
  if (write(out, merged.data(), size) != static_cast<ssize_t>(size)) return 66;
  close(out);
  if (mode == "signal") kill(getpid(), SIGKILL);
  if (mode == "half") return std::atoi(env("MERGE_DOUBLE_EXIT", "1").c_str());
  return 0;
}
