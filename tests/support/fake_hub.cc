#include "support/fake_hub.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "hub/hub.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string toHex(const unsigned char* data, unsigned int size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Reads [offset, offset+length) of a served file, from memory or disk.
std::string readRange(const FakeFile& file, std::size_t offset, std::size_t length) {
  if (file.diskPath.empty()) return file.content.substr(offset, length);
  std::ifstream in(file.diskPath, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// gzip-encoded zeros that inflate to `size` bytes, built once per size. One
// deflated MiB, flushed to a byte boundary, is repeated: a gigabyte costs a
// megabyte to send and no gigabyte of work to build.
const std::string& gzipZeros(std::size_t size) {
  static std::mutex mutex;
  static std::map<std::size_t, std::string> built;
  std::lock_guard lock(mutex);
  if (auto found = built.find(size); found != built.end()) return found->second;
  constexpr std::size_t step = 1 << 20;
  const std::string zeros(step, '\0');
  // Raw deflate of `count` zeros, ending with `flush`.
  auto deflated = [&](std::size_t count, int flush) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("fake hub: deflateInit2 failed");
    std::string out(deflateBound(&z, count) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(count);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const std::string segment = deflated(step, Z_FULL_FLUSH);
  const uLong stepCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), step);
  std::string body = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  uLong crc = crc32(0, Z_NULL, 0);
  for (std::size_t done = 0; done + step <= size; done += step) {
    body += segment;
    crc = crc32_combine(crc, stepCrc, static_cast<z_off_t>(step));
  }
  const std::size_t rest = size % step;
  body += deflated(rest, Z_FINISH);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
                      static_cast<z_off_t>(rest));
  for (std::uint32_t word : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size)})
    for (int i = 0; i < 4; ++i) body += static_cast<char>((word >> (8 * i)) & 0xff);
  return built.emplace(size, std::move(body)).first->second;
}

const std::regex metadataRoute(R"(^/api/models/([^/]+/[^/]+)/revision/([^/]+)/file/(.+)$)");
const std::regex listingRoute(R"(^/api/models/([^/]+/[^/]+)$)");
const std::regex resolveRoute(R"(^/([^/]+/[^/]+)/resolve/([^/]+)/(.+)$)");
const std::regex contentRoute(R"(^/cdn/([^/]+/[^/]+)/(.+)$)");

}  // namespace

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return toHex(digest, size);
}

std::string sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake hub: cannot read " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  return toHex(digest, size);
}

std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equalFold(key, name)) return value;
  return "";
}

int LoggedRequest::headerCount(const std::string& name) const {
  return static_cast<int>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

std::string FakeHub::listingPath(const std::string& repoID) { return "/api/models/" + repoID; }
std::string FakeHub::metadataPath(const std::string& repoID, const std::string& path, const std::string& revision) {
  return "/api/models/" + repoID + "/revision/" + revision + "/file/" + path;
}
std::string FakeHub::resolvePath(const std::string& repoID, const std::string& path, const std::string& revision) {
  return "/" + repoID + "/resolve/" + revision + "/" + path;
}

FakeHub::FakeHub(FakeHubOptions options) : options_(std::move(options)) {
  serve(options_.port);
  if (options_.outageAfterBytes > 0) {
    outageThread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return outage_ || stopping_; });
      if (stopping_) return;
      lock.unlock();
      server_->stop();
      thread_.join();
      lock.lock();
      outageDown_ = true;
      changed_.notify_all();
    });
  }
}

void FakeHub::serve(int port) {
  if (!options_.certFile.empty() && !options_.keyFile.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake hub: server setup failed");
  const std::size_t threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Short keep-alive so idle client connections release their worker soon;
  // many requests per connection so clients can reuse them.
  server_->set_keep_alive_timeout(2);
  server_->set_keep_alive_max_count(1000);
  install();
  // The library listens with a backlog of 5; hundreds of simultaneous
  // connects would then wait for SYN retransmits. Listening again on the
  // bound socket raises the backlog.
  int listener = -1;
  server_->set_socket_options([&listener](socket_t sock) {
    httplib::default_socket_options(sock);
    listener = sock;
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(options_.bindHost);
  } else {
    port_ = server_->bind_to_port(options_.bindHost, port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake hub: cannot bind " + options_.bindHost);
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a hub destroyed
  // before then would wait forever for its thread.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() { stop(); }

void FakeHub::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The outage's thread may be stopping the server itself: it goes first.
  if (outageThread_.joinable()) outageThread_.join();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool FakeHub::outageBegun() const {
  std::lock_guard lock(mutex_);
  return outageBegun_;
}

void FakeHub::beginOutage() {
  {
    std::lock_guard lock(mutex_);
    if (outageBegun_) return;
    outageBegun_ = outage_ = true;
  }
  changed_.notify_all();
}

bool FakeHub::inOutage() const {
  std::lock_guard lock(mutex_);
  return outage_;
}

void FakeHub::endOutage() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outageDown_; });
  }
  outageThread_.join();
  {
    std::lock_guard lock(mutex_);
    outage_ = false;
  }
  serve(port_);
}

std::string FakeHub::baseURL() const {
  const bool tls = !options_.certFile.empty() && !options_.keyFile.empty();
  const std::string& host = options_.urlHost.empty() ? options_.bindHost : options_.urlHost;
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void FakeHub::addFile(const std::string& repoID, FakeFile file) {
  if (!file.diskPath.empty() && file.size < 0) {
    std::ifstream in(file.diskPath, std::ios::binary | std::ios::ate);
    file.size = static_cast<std::int64_t>(in.tellg());
  }
  if (file.sha256.empty()) {
    file.sha256 = file.diskPath.empty() ? sha256Hex(file.content) : sha256OfFile(file.diskPath);
  }
  std::lock_guard lock(mutex_);
  repos_[repoID].files.push_back(std::move(file));
}

void FakeHub::addFile(const std::string& repoID, const std::string& path, const std::string& content) {
  FakeFile file;
  file.path = path;
  file.content = content;
  addFile(repoID, std::move(file));
}

void FakeHub::setCommit(const std::string& repoID, const std::string& sha) {
  std::lock_guard lock(mutex_);
  repos_[repoID].sha = sha;
}

void FakeHub::pushWhenFetched(const std::string& repoID, const std::string& triggerPath, const std::string& newSha,
                              std::vector<FakeFile> changed) {
  for (FakeFile& file : changed)
    if (file.sha256.empty()) file.sha256 = sha256Hex(file.content);
  std::lock_guard lock(mutex_);
  repos_[repoID].pushes.push_back({triggerPath, newSha, std::move(changed)});
}

void FakeHub::pushOnFetch(const std::string& repoID, const std::string& path) {
  auto repo = repos_.find(repoID);
  if (repo == repos_.end()) return;
  Repo& r = repo->second;
  for (auto push = r.pushes.begin(); push != r.pushes.end();) {
    if (push->triggerPath != path) {
      ++push;
      continue;
    }
    r.snapshots[r.sha] = r.files;
    for (FakeFile& file : push->changed) {
      auto same = std::find_if(r.files.begin(), r.files.end(), [&](const FakeFile& f) { return f.path == file.path; });
      if (same != r.files.end()) {
        *same = std::move(file);
      } else {
        r.files.push_back(std::move(file));
      }
    }
    r.sha = push->sha;
    push = r.pushes.erase(push);
  }
}

void FakeHub::setListingBody(const std::string& repoID, std::string body) {
  std::lock_guard lock(mutex_);
  repos_[repoID].listingBody = std::move(body);
}

std::string FakeHub::sha256Of(const std::string& repoID, const std::string& path) const {
  std::lock_guard lock(mutex_);
  const FakeFile* file = findFile(repoID, path);
  return file ? file->sha256 : "";
}

void FakeHub::addFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[path].push_back({std::move(fault)});
}

void FakeHub::holdMetadataUntil(int inFlight, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  gateTarget_ = inFlight;
  gateWait_ = wait;
  gateOpen_ = false;
}

int FakeHub::maxMetadataInFlight() const {
  std::lock_guard lock(mutex_);
  return maxMetadataInFlight_;
}

void FakeHub::holdRangesUntil(int inFlight, std::chrono::milliseconds wait, int answerFirst) {
  std::lock_guard lock(mutex_);
  rangeTarget_ = inFlight;
  rangeWait_ = wait;
  rangeUnheld_ = answerFirst;
}

int FakeHub::maxRangesInFlight() const {
  std::lock_guard lock(mutex_);
  return maxRangesInFlight_;
}

std::vector<LoggedRequest> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> FakeHub::requestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeHub::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::optional<Fault> FakeHub::takeFault(const std::string& path, const std::string& method,
                                        std::optional<std::size_t> rangeFrom) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  for (auto& slot : it->second) {
    if (!slot.fault.method.empty() && slot.fault.method != method) continue;
    if (slot.fault.rangeFrom && slot.fault.rangeFrom != rangeFrom) continue;
    if (slot.fault.times >= 0 && slot.used >= slot.fault.times) continue;
    if (slot.fault.everyOther && slot.matched++ % 2 == 0) continue;
    if (slot.fault.firstAskOnly) {
      const std::size_t start = rangeFrom.value_or(0);
      if (std::find(slot.asked.begin(), slot.asked.end(), start) != slot.asked.end()) continue;
      slot.asked.push_back(start);
    }
    ++slot.used;
    return slot.fault;
  }
  return std::nullopt;
}

const FakeFile* FakeHub::findFile(const std::string& repoID, const std::string& path,
                                  const std::string& revision) const {
  auto repo = repos_.find(repoID);
  if (repo == repos_.end()) return nullptr;
  const std::vector<FakeFile>* files = &repo->second.files;
  if (revision != "main" && revision != repo->second.sha) {
    auto snapshot = repo->second.snapshots.find(revision);
    if (snapshot == repo->second.snapshots.end()) return nullptr;
    files = &snapshot->second;
  }
  for (const auto& file : *files)
    if (file.path == path) return &file;
  return nullptr;
}

bool FakeHub::awaitTotalBudget(std::size_t size) {
  std::chrono::steady_clock::time_point due;
  auto now = std::chrono::steady_clock::now();
  {
    // Each chunk takes the next slot of the link's time, as on one wire.
    std::lock_guard lock(mutex_);
    totalNext_ = std::max(totalNext_, now);
    due = totalNext_;
    totalNext_ += std::chrono::microseconds(static_cast<std::int64_t>(size) * 1000000 / options_.totalBytesPerSecond);
  }
  if (due <= now) return true;
  return sleepUnlessStopping(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                             std::chrono::milliseconds(1));
}

std::vector<std::pair<std::int64_t, std::int64_t>> FakeHub::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

// Sleeps, but wakes early when the hub shuts down (or goes down in an
// outage) so tests never wait for a scripted stall to run out. Returns false
// when woken so.
bool FakeHub::sleepUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_ || outage_; });
}

void FakeHub::install() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    {
      LoggedRequest entry{req.method, req.path, req.target, {}, std::chrono::steady_clock::now()};
      for (const auto& [key, value] : req.headers) entry.headers.emplace_back(key, value);
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(entry));
    }
    // A plain sleep: hundreds of requests wait at once here, and waking them
    // all through one lock would itself add latency.
    if (options_.latency.count() > 0) std::this_thread::sleep_for(options_.latency);

    std::optional<std::size_t> rangeFrom;
    {
      static const std::regex rangeStart(R"(^bytes=(\d+)-\d*$)");
      std::smatch r;
      const std::string range = req.get_header_value("Range");
      if (req.method == "GET" && std::regex_match(range, r, rangeStart)) rangeFrom = std::stoull(r[1]);
    }
    std::optional<Fault> fault = takeFault(req.path, req.method, rangeFrom);
    if (fault) {
      if (fault->latency.count() > 0 && !sleepUnlessStopping(fault->latency)) return;
      for (const auto& [key, value] : fault->extraHeaders) res.set_header(key, value);
      if (!fault->redirectTo.empty()) {
        res.status = fault->redirectStatus;
        res.set_header("Location", fault->redirectTo);
        return;
      }
      if (fault->status != 0) {
        res.status = fault->status;
        return;
      }
    }

    std::smatch m;
    const std::string& path = req.path;
    if (std::regex_match(path, m, listingRoute)) {
      std::lock_guard lock(mutex_);
      auto repo = repos_.find(m[1]);
      if (repo == repos_.end()) {
        res.status = 404;
        res.set_content(R"({"error":"Repository not found"})", "application/json");
        return;
      }
      if (repo->second.listingBody) {
        res.set_content(*repo->second.listingBody, "application/json");
        return;
      }
      const bool blobs = options_.blobsListing && req.get_param_value("blobs") == "true";
      nlohmann::json siblings = nlohmann::json::array();
      for (const auto& file : repo->second.files) {
        nlohmann::json entry;
        entry["rfilename"] = file.path;
        const std::int64_t size = file.size >= 0 ? file.size : static_cast<std::int64_t>(file.content.size());
        entry["size"] = size;
        if (blobs) entry["blobId"] = file.sha256.substr(0, 40);
        if (file.listingLfs) {
          entry["lfs"] = nlohmann::json::parse(*file.listingLfs);
        } else if (blobs && file.lfs) {
          entry["lfs"] = {{"sha256", file.sha256}, {"size", size}, {"pointerSize", 134}};
        }
        siblings.push_back(std::move(entry));
      }
      nlohmann::json body{{"id", repo->first}, {"siblings", std::move(siblings)}};
      if (!repo->second.sha.empty()) body["sha"] = repo->second.sha;
      res.set_content(body.dump(), "application/json");
      return;
    }

    if (std::regex_match(path, m, metadataRoute)) {
      std::unique_lock lock(mutex_);
      ++metadataInFlight_;
      maxMetadataInFlight_ = std::max(maxMetadataInFlight_, metadataInFlight_);
      changed_.notify_all();
      if (!gateOpen_) {
        changed_.wait_for(lock, gateWait_, [&] { return gateOpen_ || stopping_ || metadataInFlight_ >= gateTarget_; });
        if (metadataInFlight_ >= gateTarget_) gateOpen_ = true;
        changed_.notify_all();
      }
      const bool released = gateOpen_;
      const FakeFile* file = findFile(m[1], m[3], m[2]);
      std::string body;
      int status = 200;
      if (!released) {
        status = 503;
      } else if (!file || !file->metadata || options_.linkedEtagMode) {
        status = 404;
      } else if (file->metadataBody) {
        body = *file->metadataBody;
      } else {
        nlohmann::json answer;
        answer["rfilename"] = file->path;
        answer["lfs"] = file->metadataLfs ? nlohmann::json::parse(*file->metadataLfs) : nlohmann::json(file->sha256);
        body = answer.dump();
      }
      --metadataInFlight_;
      lock.unlock();
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
      return;
    }

    const bool resolve = std::regex_match(path, m, resolveRoute);
    if (!resolve && !std::regex_match(path, m, contentRoute)) {
      res.status = 404;
      return;
    }
    FakeFile file;
    {
      std::lock_guard lock(mutex_);
      const FakeFile* found = resolve ? findFile(m[1], m[3], m[2]) : findFile(m[1], m[2]);
      if (found) file = *found;
      // After the copy: the push replaces files in place.
      if (resolve && req.method == "GET") pushOnFetch(m[1], m[3]);
      if (!found) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
    }
    const auto fullSize =
        static_cast<std::size_t>(file.diskPath.empty() ? file.content.size() : static_cast<std::size_t>(file.size));
    if (resolve && options_.linkedEtagMode) {
      res.status = 302;
      res.set_header("X-Linked-Etag", "\"" + file.sha256 + "\"");
      res.set_header("X-Linked-Size", std::to_string(fullSize));
      std::string content = baseURL();
      if (!options_.contentHost.empty()) {
        const std::string& host = options_.urlHost.empty() ? options_.bindHost : options_.urlHost;
        content.replace(content.find(host), host.size(), options_.contentHost);
      }
      res.set_header("Location", content + "/cdn/" + std::string(m[1]) + "/" + file.path);
      return;
    }

    const Fault body = fault.value_or(Fault{});
    std::size_t size = fullSize;
    if (body.truncateTo) size = std::min(size, *body.truncateTo);
    const std::string etag = body.etag.empty() ? "\"" + file.sha256 + "\"" : body.etag;
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");

    // A busy server answers only so many bodies at once.
    bool counted = false;
    if (options_.maxBodies > 0) {
      std::lock_guard lock(mutex_);
      if (bodiesInFlight_ >= options_.maxBodies) {
        res.status = 503;
        if (!options_.busyRetryAfter.empty()) res.set_header("Retry-After", options_.busyRetryAfter);
        return;
      }
      ++bodiesInFlight_;
      counted = true;
    }
    // Byte ranges are served here, not by the server library, so that the
    // faults above can bend them. One range "bytes=A-B" or "bytes=A-".
    // If-Range with another validator gets the whole file, as it should.
    std::size_t first = 0;
    bool ranged = false;
    const std::string range = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string ifRange = req.get_header_value("If-Range");
    std::smatch r;
    static const std::regex rangeForm(R"(^bytes=(\d+)-(\d*)$)");
    if (!body.ignoreRange && std::regex_match(range, r, rangeForm) &&
        (ifRange.empty() || ifRange == etag || body.ignoreIfRange)) {
      std::size_t a = std::stoull(r[1]);
      std::size_t b = r[2].length() > 0 ? std::stoull(r[2]) : size - 1;
      if (a >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      b = std::min(b, size - 1);
      if (body.wrongContentRange) {
        a = std::min(a + 1, size - 1);
        b = std::min(b + 1, size - 1);
      }
      ranged = true;
      first = a;
      size = b + 1;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", a, b, fullSize));
      std::unique_lock lock(mutex_);
      ++rangesInFlight_;
      maxRangesInFlight_ = std::max(maxRangesInFlight_, rangesInFlight_);
      changed_.notify_all();
      if (rangeUnheld_ > 0) {
        --rangeUnheld_;
      } else if (rangeTarget_ > 0) {
        changed_.wait_for(lock, rangeWait_, [&] { return stopping_ || rangesInFlight_ >= rangeTarget_; });
        // Once reached the gate stays open: the last pieces are fewer.
        if (rangesInFlight_ >= rangeTarget_) rangeTarget_ = 0;
        changed_.notify_all();
      }
    }
    // Leaves the count of ranges in flight, and what was sent, when the answer is over.
    const auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<void> rangeDone(nullptr, [this, ranged, sent, first, counted](void*) {
      std::lock_guard lock(mutex_);
      if (ranged) --rangesInFlight_;
      if (counted) --bodiesInFlight_;
      const auto from = static_cast<std::int64_t>(first);
      if (sent->load() > 0) served_.emplace_back(from, from + sent->load());
    });
    if (body.gzipInflatesTo > 0) {
      const std::string& encoded = gzipZeros(body.gzipInflatesTo);
      bytesSent_ += static_cast<std::int64_t>(encoded.size());
      res.set_header("Content-Encoding", "gzip");
      res.set_content(encoded, "application/octet-stream");
      return;
    }
    const auto throttle = body.bytesPerSecond > 0 ? body.bytesPerSecond : options_.bytesPerSecond;
    const bool totalLimit = options_.totalBytesPerSecond > 0;
    const auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());

    const bool plain = !body.dropAfter && !body.dropBeforeEnd && !body.stallAfter && body.trickle.count() == 0 &&
                       !body.noContentLength && file.diskPath.empty() && !ranged && throttle == 0 && !totalLimit &&
                       !body.truncateTo && body.extraBytes == 0;
    if (plain) {
      std::string content = file.content;
      if (body.wrongBytes)
        for (auto& c : content) c = static_cast<char>(c ^ 0x5a);
      bytesSent_ += static_cast<std::int64_t>(content.size());
      *sent = static_cast<std::int64_t>(content.size());
      res.set_content(std::move(content), "application/octet-stream");
      return;
    }
    const std::size_t fromFile = size - first;  // then extraBytes of filler
    const std::size_t length = fromFile + body.extraBytes;
    // Writes the next piece of the body at offset; returns the bytes written,
    // or -1 to end the connection (scripted drop, stall cut short, client gone).
    auto provide = [this, file, body, length, fromFile, first, throttle, totalLimit, started, sent, rangeDone](
                       std::size_t offset, httplib::DataSink& sink) -> long {
      if (inOutage()) return -1;
      const std::size_t size = length;
      std::size_t end = size;
      if (body.dropAfter) end = std::min(end, *body.dropAfter);
      if (body.dropBeforeEnd) end = std::min(end, size - std::min(size, *body.dropBeforeEnd));
      std::size_t chunk = body.trickle.count() > 0 ? 1 : 64 * 1024;
      if (body.stallAfter && offset < *body.stallAfter) chunk = std::min(chunk, *body.stallAfter - offset);
      if (body.stallAfter && offset == *body.stallAfter && offset != size && !sleepUnlessStopping(body.stallFor))
        return -1;
      if (offset >= end) return -1;
      if (body.trickle.count() > 0 && offset > 0 && !sleepUnlessStopping(body.trickle)) return -1;
      if (throttle > 0) {
        // Never ahead of the rate: wait until the bytes sent so far were due.
        auto due = *started + std::chrono::microseconds(static_cast<std::int64_t>(offset) * 1000000 / throttle);
        auto now = std::chrono::steady_clock::now();
        if (due > now && !sleepUnlessStopping(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                              std::chrono::milliseconds(1)))
          return -1;
        chunk = std::min<std::size_t>(chunk, std::max<std::int64_t>(throttle / 20, 1));
      }
      if (totalLimit) {
        chunk = std::min<std::size_t>(chunk, std::max<std::int64_t>(options_.totalBytesPerSecond / 50, 1));
        chunk = std::min(chunk, end - offset);
        if (!awaitTotalBudget(chunk)) return -1;
      }
      const std::size_t want = std::min(chunk, end - offset);
      std::string data = offset < fromFile ? readRange(file, first + offset, std::min(want, fromFile - offset))
                                           : std::string(want, '\xee');
      if (body.wrongBytes)
        for (auto& c : data) c = static_cast<char>(c ^ 0x5a);
      if (data.empty() || !sink.write(data.data(), data.size())) return -1;
      const std::int64_t total = bytesSent_ += static_cast<std::int64_t>(data.size());
      *sent += static_cast<std::int64_t>(data.size());
      if (options_.outageAfterBytes > 0 && total >= options_.outageAfterBytes) beginOutage();
      return static_cast<long>(data.size());
    };
    if (body.noContentLength) {
      auto offset = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/octet-stream",
                                       [provide, offset, length](std::size_t, httplib::DataSink& sink) {
                                         if (*offset >= length) {
                                           sink.done();
                                           return true;
                                         }
                                         long written = provide(*offset, sink);
                                         if (written < 0) return false;
                                         *offset += static_cast<std::size_t>(written);
                                         return true;
                                       });
    } else {
      res.set_content_provider(
          length, "application/octet-stream",
          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink) >= 0; });
    }
  };
  server_->Get(".*", handler);
}

}  // namespace tavix::testing
