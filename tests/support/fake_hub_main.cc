// fake-hub: serves every file below a folder as one repository of a local
// stand-in for the model hub, so the real binary, benchmarks and demos can run
// against it through HF_ENDPOINT. Prints its base URL and serves until killed.
//
//   fake-hub --dir FOLDER [--repo OWNER/NAME] [--host ADDR] [--port N]
//            [--latency-ms N] [--linked-etag] [--blobs] [--rate-kib N]
//            [--slow-range-from BYTE --slow-rate-kib N]
//            [--stall-range-from BYTE --stall-after-bytes N --stall-ms M]
//
// --rate-kib sends each file body at about N KiB a second, so a download's
// progress can be watched (and a CDN that limits each connection imitated).
// --slow-range-from sends every ranged GET starting at BYTE at N KiB a second
// instead, as a slow node behind a CDN would; --stall-range-from makes every
// ranged GET starting at BYTE send N body bytes, then nothing for M ms.
// --linked-etag answers metadata requests with 404 and /resolve/ with a
// redirect carrying X-Linked-Etag and X-Linked-Size, as the public hub does.
// --blobs answers a listing asked with blobs=true with every file's blob id,
// size and LFS digest, as the public hub does.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_hub.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake-hub --dir FOLDER [--repo OWNER/NAME] [--host ADDR] [--port N]\n"
               "                [--latency-ms N] [--linked-etag] [--blobs] [--rate-kib N]\n"
               "                [--slow-range-from BYTE --slow-rate-kib N]\n"
               "                [--stall-range-from BYTE --stall-after-bytes N --stall-ms M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string repo = "owner/model";
  tavix::testing::FakeHubOptions options;
  options.threads = 1024;
  std::optional<tavix::testing::Fault> slow, stall;
  auto slowFault = [&]() -> tavix::testing::Fault& { return slow ? *slow : slow.emplace(); };
  auto stallFault = [&]() -> tavix::testing::Fault& { return stall ? *stall : stall.emplace(); };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--dir")
      dir = next();
    else if (arg == "--repo")
      repo = next();
    else if (arg == "--host")
      options.bindHost = next();
    else if (arg == "--port")
      options.port = std::atoi(next().c_str());
    else if (arg == "--latency-ms")
      options.latency = std::chrono::milliseconds(std::atoi(next().c_str()));
    else if (arg == "--linked-etag")
      options.linkedEtagMode = true;
    else if (arg == "--blobs")
      options.blobsListing = true;
    else if (arg == "--rate-kib")
      options.bytesPerSecond = 1024 * std::atoll(next().c_str());
    else if (arg == "--slow-range-from")
      slowFault().rangeFrom = static_cast<std::size_t>(std::atoll(next().c_str()));
    else if (arg == "--slow-rate-kib")
      slowFault().bytesPerSecond = 1024 * std::atoll(next().c_str());
    else if (arg == "--stall-range-from")
      stallFault().rangeFrom = static_cast<std::size_t>(std::atoll(next().c_str()));
    else if (arg == "--stall-after-bytes")
      stallFault().stallAfter = static_cast<std::size_t>(std::atoll(next().c_str()));
    else if (arg == "--stall-ms")
      stallFault().stallFor = std::chrono::milliseconds(std::atoll(next().c_str()));
    else
      return usage();
  }
  if (dir.empty()) return usage();
  // Each fault needs its range and what it does to it.
  if (slow && (!slow->rangeFrom || slow->bytesPerSecond <= 0)) return usage();
  if (stall && (!stall->rangeFrom || !stall->stallAfter || stall->stallFor.count() <= 0)) return usage();

  try {
    tavix::testing::FakeHub hub(options);
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      tavix::testing::FakeFile file;
      file.path = fs::relative(path, dir).generic_string();
      file.diskPath = path.string();
      // The body comes from /resolve/, or with --linked-etag from where it redirects.
      const std::string paths[] = {tavix::testing::FakeHub::resolvePath(repo, file.path),
                                   "/cdn/" + repo + "/" + file.path};
      hub.addFile(repo, std::move(file));
      for (const auto& fault : {slow, stall})
        for (const auto& path : paths)
          if (fault) hub.addFault(path, *fault);
    }
    std::printf("%s\n", hub.baseURL().c_str());
    std::fflush(stdout);
    for (;;) pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-hub: %s\n", e.what());
    return 1;
  }
}
