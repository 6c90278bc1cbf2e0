#include "download/progress_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/text.h"

namespace tavix::download {

namespace {

constexpr std::string_view header = "tavix-progress 1";
// A record is a few lines per range; anything far larger is not ours.
constexpr off_t maxRecordSize = 1 << 20;

}  // namespace

void RangeSet::add(std::int64_t start, std::int64_t end) {
  if (end <= start) return;
  // Merge with every range that touches or overlaps [start, end).
  auto it = ranges_.upper_bound(start);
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

std::int64_t RangeSet::prefix() const {
  if (ranges_.empty() || ranges_.begin()->first != 0) return 0;
  return ranges_.begin()->second;
}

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

Result<ProgressRecord> readRecord(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != header) return Error{"not a progress record"};
  ProgressRecord record;
  bool sized = false;
  while (std::getline(in, line)) {
    if (line.starts_with("size ")) {
      sized = parseInt64(line.substr(5), record.size) && record.size >= 0;
      if (!sized) return Error{"bad size in progress record"};
    } else if (line.starts_with("identity ")) {
      record.identity = line.substr(9);
    } else if (line.starts_with("range ")) {
      auto space = line.find(' ', 6);
      std::int64_t start = 0, end = 0;
      if (space == std::string::npos || !parseInt64(line.substr(6, space - 6), start) ||
          !parseInt64(line.substr(space + 1), end) || start < 0 || end < start || end > record.size) {
        return Error{"bad range in progress record"};
      }
      record.complete.add(start, end);
    } else if (line != "end") {
      return Error{"unknown line in progress record"};
    } else {
      if (!sized) return Error{"progress record without size"};
      return record;
    }
  }
  // Without the closing line the record was cut short.
  return Error{"truncated progress record"};
}

Status writeRecord(const std::string& path, const ProgressRecord& record) {
  std::string text = fmt::format("{}\nsize {}\nidentity {}\n", header, record.size, record.identity);
  for (const auto& [start, end] : record.complete.ranges()) text += fmt::format("range {} {}\n", start, end);
  text += "end\n";
  const std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return sysError("open", temporary, errno);
  if (auto out = writeAll(fd.get(), text.data(), text.size()); out.error != 0) {
    return sysError("write", temporary, out.error);
  }
  if (int error = fd.close(); error != 0) return sysError("close", temporary, error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return sysError("rename", temporary, errno);
  return {};
}

}  // namespace tavix::download
