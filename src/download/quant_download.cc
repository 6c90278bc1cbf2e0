/*
 * Goes through a quant's files one after another and settles each by the first means that works:
 * an intact local copy, a blob from the shared hub cache, or a fetch. The remote size and the
 * expected digest are looked up first, because all three steps are given them. One progress object
 * lives for the whole loop and is passed to both the reuse and the fetch, so its figures span
 * files. The first error of a reuse or a fetch ends the call.
 */
#include "download/quant_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/paths.h"
#include "console/format.h"
#include "console/progress.h"
#include "download/hub_cache.h"
#include "download/progress_record.h"
#include "download/sha256.h"
#include "hub/metadata.h"

namespace tavix::download {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush a message could sit in the stdout buffer while a long transfer runs.
  std::fflush(stdout);
}

}  // namespace

Status downloadQuant(const DownloadContext& context, Quant& quant, const std::string& repoID,
                     const std::string& downloadDir, const FileHashes& fileHashes, const FileSizes& listedSizes,
                     const std::string& hubCache) {
  Cancellation::ActiveScope active(context.cancel);
  const bool debug = context.debugMode;
  // Shards are fetched, and later merged, in name order.
  std::sort(quant.Files.begin(), quant.Files.end());
  QuantProgress progress;
  progress.total = quant.TotalSize;
  progress.start = context.clock.now();
  std::int64_t finished = 0;

  for (std::size_t i = 0; i < quant.Files.size(); ++i) {
    const std::string& path = quant.Files[i];
    if (context.cancel.requested()) return Error{"download cancelled"};
    const std::string localPath = joinPath(downloadDir, path);
    auto listed = listedSizes.find(path);
    // The hub may ask to wait before it answers; a Ctrl-C ends that wait.
    const hub::Sleeper sleep = [&](std::chrono::milliseconds d) { return context.clock.sleep(d, context.cancel); };
    const std::int64_t remoteSize =
        listed != listedSizes.end() ? listed->second : hub::getFileSize(context.api, context.hub, repoID, path, sleep);
    // A cancel during the size request is caught here, before its result is used.
    if (context.cancel.requested()) return Error{"download cancelled"};
    const std::string expectedDigest = digestOf(fileHashes, path);

    struct stat st;
    // A file with a progress record beside it is partial, whatever its size.
    const bool present = ::stat(localPath.c_str(), &st) == 0 && st.st_size == remoteSize &&
                         ::access(recordPath(localPath).c_str(), F_OK) != 0;
    if (present) {
      bool skip = false;
      // With no digest to compare, the matching size and the absence of a record are enough to
      // skip.
      if (expectedDigest.empty()) {
        print(debug ? fmt::format("File {} already downloaded ({}), skipping (no hash available)...\n", path,
                                  formatSize(remoteSize))
                    : fmt::format("Skipping existing file: {}\n", path));
        skip = true;
      } else if (auto digest = computeSHA256(localPath); digest.ok() && *digest == expectedDigest) {
        print(debug ? fmt::format("File {} already downloaded and verified ({}), skipping...\n", path,
                                  formatSize(remoteSize))
                    : fmt::format("Skipping existing verified file: {}\n", path));
        skip = true;
      }
      // A digest that differs or cannot be computed leaves skip false, and the file goes on to be
      // reused or fetched again.
      if (skip) {
        // A skipped file counts in full in both sums but prints no overall line.
        progress.downloaded = saturatingAdd(progress.downloaded, remoteSize);
        finished = saturatingAdd(finished, remoteSize);
        continue;
      }
    }

    // A file brought in counts in the overall figures, fetched or reused alike.
    auto broughtIn = [&](std::int64_t bytes) {
      progress.downloaded = saturatingAdd(progress.downloaded, bytes);
      finished = saturatingAdd(finished, bytes);
      print(overallLine(finished, progress.total, i + 1 == quant.Files.size()));
    };
    auto reused = reuseFromHubCache(context, hubCache, repoID, path, downloadDir, expectedDigest, remoteSize, progress);
    if (!reused.ok()) return reused.error();
    // False is no error: the cache had nothing usable, and the fetch below takes over.
    if (*reused) {
      broughtIn(remoteSize);
      continue;
    }

    print(debug ? fmt::format("Downloading {} ({} remote)...\n", path, formatSize(remoteSize))
                : fmt::format("Downloading {}...\n", path));
    auto fetched = downloadFileDirect(context, repoID, path, downloadDir, expectedDigest, remoteSize, progress);
    if (!fetched.ok()) return fetched.error();
    // Counts the bytes that the fetch reports, not the size looked up before it.
    broughtIn(*fetched);
  }
  return {};
}

}  // namespace tavix::download
