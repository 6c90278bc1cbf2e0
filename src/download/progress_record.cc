/*
 * Keeps byte ranges sorted and merged, and stores them with the size, identity and file state as a
 * small text record that is read back strictly. One function renders the text for both directions:
 * the writer puts its output on disk through a temporary file and a rename, and the reader parses
 * the lines, rebuilds the ranges and renders the result again to compare it with what it read.
 * Both work relative to a folder descriptor, with AT_FDCWD standing in when only a path is given.
 */
#include "download/progress_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/text.h"

namespace tavix::download {

namespace {

// The reader compares this first line as a whole, so changing the text makes records already on
// disk unreadable and their downloads start from zero.
constexpr std::string_view header = "tavix-progress 2";
// A record is a few lines per range; anything far larger is not ours.
constexpr off_t maxRecordSize = 1 << 20;

}  // namespace

// Ranges that only touch are joined too: with 0-10 and 20-30 held, adding 10-20 leaves the single
// range 0-30. An empty or reversed range is ignored.
void RangeSet::add(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  // Merge with every range that touches or overlaps [start, end).
  auto it = ranges_.upper_bound(start);
  // upper_bound passes over a range that starts at or before start, so the one just before it is
  // the only one on the left that can reach start; the others end earlier still.
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {
      start = before->first;
      end = std::max(end, before->second);
      it = ranges_.erase(before);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
}

std::int64_t RangeSet::total() const {
  std::int64_t sum = 0;
  for (const auto& [start, end] : ranges_) sum += end - start;
  return sum;
}

// Relies on the merging in add: whatever follows the first range is separated from it by a gap.
std::int64_t RangeSet::prefix() const {
  if (ranges_.empty() || ranges_.begin()->first != 0) return 0;
  return ranges_.begin()->second;
}

// at is the end of what is covered so far. With 10-20 and 30-40 held and size 50 the gaps are
// 0-10, 20-30 and 40-50; a range reaching past size leaves no gap after it.
std::vector<std::pair<std::int64_t, std::int64_t>> RangeSet::missing(std::int64_t size) const {
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  std::int64_t at = 0;
  for (const auto& [start, end] : ranges_) {
    if (start >= size) break;
    if (start > at) gaps.emplace_back(at, start);
    at = std::max(at, end);
  }
  if (at < size) gaps.emplace_back(at, size);
  return gaps;
}

std::string recordPath(const std::string& dest) { return dest + ".tavix-progress"; }

std::string partialPath(const std::string& dest) { return dest + ".tavix-partial"; }

Result<FileState> fileState(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{std::strerror(errno)};
  FileState state;
  state.size = static_cast<std::int64_t>(st.st_size);
  state.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  state.inode = static_cast<std::uint64_t>(st.st_ino);
  return state;
}

namespace {

// The text of a record, as written and as the reader demands it.
std::string recordText(const ProgressRecord& record) {
  // The reader finds these four lines by position, so their order is part of the format, and the
  // identity must hold no newline.
  std::string text = fmt::format("{}\nsize {}\nidentity {}\nfile {} {} {}\n", header, record.size, record.identity,
                                 record.file.size, record.file.mtimeNs, record.file.inode);
  for (const auto& [start, end] : record.complete.ranges()) text += fmt::format("range {} {}\n", start, end);
  // The closing line lets the reader tell a whole record from one cut off at a line break.
  text += "end\n";
  return text;
}

// A whole number written as the writer writes one: digits only, no sign, no
// leading zero but for 0 itself.
bool parseCount(std::string_view text, std::int64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return parseInt64(text, out);
}

// Splits "WORD A B ..." into its fields; false when the line does not start
// with word or holds other than count fields after it.
bool fields(std::string_view line, std::string_view word, std::size_t count, std::vector<std::int64_t>& out) {
  out.clear();
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return false;
  line.remove_prefix(word.size() + 1);
  for (std::size_t i = 0; i < count; ++i) {
    auto space = line.find(' ');
    std::int64_t value = 0;
    if (!parseCount(line.substr(0, space), value)) return false;
    out.push_back(value);
    // The last field has no space after it, so running out of spaces is success only at field
    // number count; a trailing space or an extra field leaves the loop and gives false.
    if (space == std::string_view::npos) return i + 1 == count;
    line.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

Result<ProgressRecord> readRecord(const std::string& path) { return readRecordAt(AT_FDCWD, path, path); }

Result<ProgressRecord> readRecordAt(int dirFd, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > maxRecordSize) return Error{"progress record too large"};
  }
  const Error bad{"not a progress record of this version"};
  // The views point into text, which must stay unchanged while they are used.
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    auto newline = rest.find('\n');
    if (newline == std::string_view::npos) return bad;  // cut short
    lines.push_back(rest.substr(0, newline));
    rest.remove_prefix(newline + 1);
  }
  // header, size, identity, file, ranges..., end
  if (lines.size() < 5 || lines.front() != header || lines.back() != "end") return bad;
  ProgressRecord record;
  std::vector<std::int64_t> numbers;
  if (!fields(lines[1], "size", 1, numbers)) return bad;
  record.size = numbers[0];
  if (!lines[2].starts_with("identity ")) return bad;
  record.identity = std::string(lines[2].substr(9));
  if (!fields(lines[3], "file", 3, numbers)) return bad;
  record.file = {numbers[0], numbers[1], static_cast<std::uint64_t>(numbers[2])};
  // Starting at -1 lets the first range begin at 0. After 0-10 a range beginning at 10 is refused,
  // since the writer would have merged the two.
  std::int64_t previousEnd = -1;
  for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
    // Ranges as the writer leaves them: in order, apart, within the size.
    if (!fields(lines[i], "range", 2, numbers)) return bad;
    const std::int64_t start = numbers[0], end = numbers[1];
    if (start <= previousEnd || end <= start || end > record.size) return bad;
    record.complete.add(start, end);
    previousEnd = end;
  }
  // Whatever the checks above let through must read back as it was written.
  if (recordText(record) != text) return bad;
  return record;
}

Status writeRecord(const std::string& path, const ProgressRecord& record) {
  return writeRecordAt(AT_FDCWD, path, record, path);
}

Status writeRecordAt(int dirFd, const std::string& name, const ProgressRecord& record, const std::string& path) {
  const std::string text = recordText(record);
  const std::string temporary = path + ".tmp";
  const std::string temporaryName = name + ".tmp";
  UniqueFd fd(::openat(dirFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return sysError("open", temporary, errno);
  if (auto out = writeAll(fd.get(), text.data(), text.size()); out.error != 0) {
    return sysError("write", temporary, out.error);
  }
  // Closed before the rename, so that an error reported only at close still leaves the old record
  // in place.
  if (int error = fd.close(); error != 0) return sysError("close", temporary, error);
  if (::renameat(dirFd, temporaryName.c_str(), dirFd, name.c_str()) != 0) return sysError("rename", temporary, errno);
  return {};
}

}  // namespace tavix::download
