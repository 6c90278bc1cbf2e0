/*
 * Ties a merged file to its shards by storing their digests, with the file's size and modification
 * time, in an extended attribute. Writer and checker build the text through the same function, so
 * a check rebuilds the expected text from the file's present state and compares bytes, parsing
 * nothing.
 */
#include "finalize/merge_mark.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

namespace tavix::finalize {
namespace {

constexpr const char* markName = "user.tavix.merged-from";
constexpr std::size_t maxMarkSize = 64 * 1024;

// "sha256:<d1>,<d2>,...;size=N;mtime=S.NS" for the file as it is now; empty
// when a digest is unknown or the file cannot be examined.
std::string markText(const std::string& path, const std::vector<std::string>& shardDigests) {
  if (shardDigests.empty() ||
      std::any_of(shardDigests.begin(), shardDigests.end(), [](const auto& d) { return d.empty(); }))
    return "";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Digest order counts, and the padding keeps 5 ns as ".000000005", apart from ".5".
  return fmt::format("sha256:{};size={};mtime={}.{:09}", fmt::join(shardDigests, ","), st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

}  // namespace

void writeMergeMark(const std::string& path, const std::vector<std::string>& shardDigests) {
  const std::string text = markText(path, shardDigests);
  if (text.empty() || text.size() > maxMarkSize) return;
  ::setxattr(path.c_str(), markName, text.data(), text.size(), 0);
}

bool hasMergeMark(const std::string& path, const std::vector<std::string>& shardDigests) {
  const std::string want = markText(path, shardDigests);
  if (want.empty() || want.size() > maxMarkSize) return false;
  std::string got(want.size() + 1, '\0');
  const ssize_t n = ::getxattr(path.c_str(), markName, got.data(), got.size());
  // A stored value one byte longer gives a larger n and a still longer one gives -1, so only an
  // exact match passes.
  return n == static_cast<ssize_t>(want.size()) && got.compare(0, want.size(), want) == 0;
}

}  // namespace tavix::finalize
