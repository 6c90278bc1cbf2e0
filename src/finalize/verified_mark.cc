#include "finalize/verified_mark.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

namespace tavix::finalize {
namespace {

constexpr const char* verifiedName = "user.tavix.verified";
constexpr const char* mergedName = "user.tavix.merged-from";
constexpr std::size_t maxMarkSize = 64 * 1024;
constexpr std::string_view emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "sha256:<d1>,<d2>,...;size=N;mtime=S.NS;ino=I" for the file as it is now;
// empty when a digest is unknown or the file cannot be examined. The inode
// tells a file put in place by a copy that kept the attributes and the time
// (cp -a, rsync -X -t) from the file that was verified.
std::string markText(const std::string& path, const std::vector<std::string>& digests) {
  if (digests.empty() || std::any_of(digests.begin(), digests.end(), [](const auto& d) { return d.empty(); }))
    return "";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return fmt::format("sha256:{};size={};mtime={}.{:09};ino={}", fmt::join(digests, ","), st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ino);
}

void writeMark(const char* name, const std::string& path, const std::vector<std::string>& digests) {
  const std::string text = markText(path, digests);
  if (text.empty() || text.size() > maxMarkSize) return;
  ::setxattr(path.c_str(), name, text.data(), text.size(), 0);
}

bool hasMark(const char* name, const std::string& path, const std::vector<std::string>& digests) {
  const std::string want = markText(path, digests);
  if (want.empty() || want.size() > maxMarkSize) return false;
  std::string got(want.size() + 1, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, got.data(), got.size());
  return n == static_cast<ssize_t>(want.size()) && got.compare(0, want.size(), want) == 0;
}

}  // namespace

void writeVerifiedMark(const std::string& path, const std::string& digest) {
  // A file of no bytes has one digest: a mark never vouches for an empty file
  // that a transfer let through unchecked.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == 0 && digest != emptyDigest) return;
  writeMark(verifiedName, path, {digest});
}

bool hasVerifiedMark(const std::string& path, const std::string& digest) {
  return hasMark(verifiedName, path, {digest});
}

void writeMergeMark(const std::string& path, const std::vector<std::string>& shardDigests) {
  writeMark(mergedName, path, shardDigests);
}

bool hasMergeMark(const std::string& path, const std::vector<std::string>& shardDigests) {
  return hasMark(mergedName, path, shardDigests);
}

std::vector<std::string> mergeDigests(const Quant& quant, const FileHashes& fileHashes) {
  std::vector<std::string> files = quant.Files;
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const std::string& path : files) out.push_back(digestOf(fileHashes, path));
  return out;
}

}  // namespace tavix::finalize
