#include "download/quant_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "analysis/format.h"
#include "common/paths.h"
#include "hub/hub.h"
#include "hub/metadata.h"

namespace tavix::download {

namespace {

// Keeps downloadActive raised exactly while a quant downloads, however the
// call ends, so the interrupt watcher never turns a Ctrl-C into a cancel that
// nobody will see.
class ActiveDownload {
 public:
  ActiveDownload() { downloadActive.store(1); }
  ~ActiveDownload() { downloadActive.store(0); }
  ActiveDownload(const ActiveDownload&) = delete;
  ActiveDownload& operator=(const ActiveDownload&) = delete;
};

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status downloadQuant(Quant& quant, const std::string& repoID, const std::string& downloadDir,
                     hub::HttpClient& api, hub::HttpClient& download, Clock& clock) {
  ActiveDownload active;
  // Shards are fetched, and later merged, in name order.
  std::sort(quant.Files.begin(), quant.Files.end());
  const std::int64_t quantTotal = quant.TotalSize;
  overallStart = clock.now();
  overallDownloaded = 0;
  std::int64_t finished = 0;

  for (std::size_t i = 0; i < quant.Files.size(); ++i) {
    const std::string& path = quant.Files[i];
    if (cancelRequested.load() != 0) return Error{"download cancelled"};
    const std::string localPath = joinPath(downloadDir, path);
    const std::int64_t remoteSize = hub::getFileSize(api, repoID, path);

    struct stat st;
    const bool present = ::stat(localPath.c_str(), &st) == 0 && st.st_size == remoteSize;
    if (present) {
      auto expected = fileHashes.find(path);
      bool skip = false;
      if (expected == fileHashes.end()) {
        print(debugMode ? fmt::format("File {} already downloaded ({}), skipping (no hash available)...\n", path,
                                      formatSize(remoteSize))
                        : fmt::format("Skipping existing file: {}\n", path));
        skip = true;
      } else if (auto digest = computeSHA256(localPath); digest.ok() && *digest == expected->second) {
        print(debugMode ? fmt::format("File {} already downloaded and verified ({}), skipping...\n", path,
                                      formatSize(remoteSize))
                        : fmt::format("Skipping existing verified file: {}\n", path));
        skip = true;
      }
      if (skip) {
        overallDownloaded += remoteSize;
        finished += remoteSize;
        continue;
      }
    }

    print(debugMode ? fmt::format("Downloading {} ({} remote)...\n", path, formatSize(remoteSize))
                    : fmt::format("Downloading {}...\n", path));
    auto fetched = downloadFileDirect(download, repoID, path, downloadDir, quantTotal, clock);
    if (!fetched.ok()) return fetched.error();
    overallDownloaded += *fetched;
    finished += *fetched;

    // With an unknown quant size there is no share to show; report the quant
    // as complete once its last file is in.
    double percent = 0.0;
    if (quantTotal > 0) {
      percent = static_cast<double>(finished) / static_cast<double>(quantTotal) * 100;
    } else if (i + 1 == quant.Files.size()) {
      percent = 100.0;
    }
    print(fmt::format("\nOverall: {} / {} ({:.1f}%)\n", formatSize(finished), formatSize(quantTotal), percent));
  }
  return {};
}

Status downloadQuant(Quant& quant, const std::string& repoID, const std::string& downloadDir) {
  return downloadQuant(quant, repoID, downloadDir, hub::apiClient(), hub::downloadClient());
}

}  // namespace tavix::download
