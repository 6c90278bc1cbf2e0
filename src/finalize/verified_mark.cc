#include "finalize/verified_mark.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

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

std::int64_t nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::string stampText(std::int64_t ns) { return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000); }

// The mark's time back from "S.NNNNNNNNN"; nothing for any other text.
std::optional<std::int64_t> parseStamp(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 18 || text.size() - dot - 1 != 9) return std::nullopt;
  std::int64_t seconds = 0, fraction = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dot) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::int64_t& part = i < dot ? seconds : fraction;
    part = part * 10 + (text[i] - '0');
  }
  return seconds * 1'000'000'000 + fraction;
}

// Marks the file with its state as it was when it was verified (st): a write
// since then has moved its time, and the mark holds for nothing. The mark
// also says when it was written (";marked=S.NS"), so that a write that put
// the modification time back still shows: it moves the change time, which
// cannot be set back, past the mark's. Writing the mark moves the change
// time itself, so the time recorded is checked against the file's own clock
// afterwards: the current time first, then, should the file's clock stand
// further on (a write that was slow to run, a network file system's clock),
// the change time that the file shows.
void writeMark(const char* name, const std::string& path, const struct stat& st,
               const std::vector<std::string>& digests) {
  const std::string text = markText(st, digests);
  if (text.empty() || text.size() > maxMarkSize - 64) return;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t stamp = nanos(now);
  for (int tries = 0; tries < 3; ++tries) {
    const std::string mark = text + ";marked=" + stampText(stamp);
    if (::lsetxattr(path.c_str(), name, mark.data(), mark.size(), 0) != 0) return;
    struct stat after;
    if (::lstat(path.c_str(), &after) != 0 || after.st_ino != st.st_ino || after.st_dev != st.st_dev) return;
    const std::int64_t changed = nanos(after.st_ctim);
    if (changed <= stamp + markClockSlackNs) return;
    stamp = changed;
  }
  ::lremovexattr(path.c_str(), name);  // one that never fits would only be read in vain
}

bool hasMark(const char* name, const std::string& path, const std::vector<std::string>& digests) {
  auto st = ownFile(path);
  if (!st) return false;
  const std::string text = markText(*st, digests);
  if (text.empty() || text.size() > maxMarkSize - 64) return false;
  const std::string want = text + ";marked=";
  std::string got(want.size() + 32, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, got.data(), got.size());
  if (n <= static_cast<ssize_t>(want.size()) || got.compare(0, want.size(), want) != 0) return false;
  // A mark without its time (an older tavix's) cannot tell a rewrite that put
  // the time back: the file is hashed again and marked anew.
  auto stamp = parseStamp(std::string_view(got).substr(want.size(), static_cast<std::size_t>(n) - want.size()));
  return stamp && nanos(st->st_ctim) <= *stamp + markClockSlackNs;
}

}  // namespace

void writeVerifiedMark(const std::string& path, const std::string& digest, const struct stat& verifiedAs) {
  // A file of no bytes has one digest: a mark never vouches for an empty file
  // that a transfer let through unchecked.
  if (verifiedAs.st_size == 0 && digest != emptyDigest) return;
  // Changed in any way since it was verified (its change time moved): the
  // bytes read may not be the bytes there now.
  auto now = ownFile(path);
  if (!now || now->st_ino != verifiedAs.st_ino || now->st_dev != verifiedAs.st_dev ||
      nanos(now->st_ctim) != nanos(verifiedAs.st_ctim)) {
    return;
  }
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
