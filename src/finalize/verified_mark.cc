#include "finalize/verified_mark.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <optional>

namespace tavix::finalize {
namespace {

constexpr const char* verifiedName = "user.tavix.verified";
constexpr const char* mergedName = "user.tavix.merged-from";
constexpr std::size_t maxMarkSize = 64 * 1024;
constexpr std::string_view emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The file itself at path, not what a link there leads to, and only when no
// other name shares it: a mark is never written through a link into a file
// tavix does not own (a blob of a shared cache, say), nor trusted there.
std::optional<struct stat> ownFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  return st;
}

// "sha256:<d1>,<d2>,...;size=N;mtime=S.NS;ino=I" for the file in state st;
// empty when a digest is unknown. The inode tells a file put in place by a
// copy that kept the attributes and the time (cp -a, rsync -X -t) from the
// file that was verified.
std::string markText(const struct stat& st, const std::vector<std::string>& digests) {
  if (digests.empty() || std::any_of(digests.begin(), digests.end(), [](const auto& d) { return d.empty(); }))
    return "";
  return fmt::format("sha256:{};size={};mtime={}.{:09};ino={}", fmt::join(digests, ","), st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ino);
}

// Marks the file with its state as it was when it was verified (st): a write
// since then has moved its time, and the mark holds for nothing.
void writeMark(const char* name, const std::string& path, const struct stat& st,
               const std::vector<std::string>& digests) {
  const std::string text = markText(st, digests);
  if (text.empty() || text.size() > maxMarkSize) return;
  ::lsetxattr(path.c_str(), name, text.data(), text.size(), 0);
}

bool hasMark(const char* name, const std::string& path, const std::vector<std::string>& digests) {
  auto st = ownFile(path);
  if (!st) return false;
  const std::string want = markText(*st, digests);
  if (want.empty() || want.size() > maxMarkSize) return false;
  std::string got(want.size() + 1, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, got.data(), got.size());
  return n == static_cast<ssize_t>(want.size()) && got.compare(0, want.size(), want) == 0;
}

}  // namespace

void writeVerifiedMark(const std::string& path, const std::string& digest, const struct stat& verifiedAs) {
  // A file of no bytes has one digest: a mark never vouches for an empty file
  // that a transfer let through unchecked.
  if (verifiedAs.st_size == 0 && digest != emptyDigest) return;
  auto now = ownFile(path);
  if (!now || now->st_ino != verifiedAs.st_ino || now->st_dev != verifiedAs.st_dev) return;
  writeMark(verifiedName, path, verifiedAs, {digest});
}

void writeVerifiedMark(const std::string& path, const std::string& digest) {
  if (auto st = ownFile(path)) writeVerifiedMark(path, digest, *st);
}

bool hasVerifiedMark(const std::string& path, const std::string& digest) {
  return hasMark(verifiedName, path, {digest});
}

void writeMergeMark(const std::string& path, const std::vector<std::string>& shardDigests) {
  if (auto st = ownFile(path)) writeMark(mergedName, path, *st, shardDigests);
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
