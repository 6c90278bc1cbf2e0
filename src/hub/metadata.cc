#include "hub/metadata.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "common/path_safety.h"
#include "common/text.h"
#include "hub/hints.h"
#include "hub/hub.h"
#include "hub/url.h"

namespace tavix::hub {
namespace {

// Keys stay in document order so that, as with repeated keys, the last one
// matching a field wins.
using Json = nlohmann::ordered_json;

// Collects the first JSON value of a text and remembers why parsing failed.
class FirstValueReader {
 public:
  explicit FirstValueReader(Json& result) : dom_(result, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = message_.find("] "); message_.starts_with("[json.exception") && close != std::string::npos)
      message_.erase(0, close + 2);
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string message_;
};

// Reads the first JSON value of a body; what follows it is ignored.
Result<Json> parseFirstValue(const std::string& body) {
  Json result;
  FirstValueReader reader(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return errorf("invalid JSON: {}", e.what());
  }
  if (!ok) return errorf("invalid JSON: {}", reader.message().empty() ? "unreadable body" : reader.message());
  return result;
}

bool keyMatches(const std::string& key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(field[i])))
      return false;
  return true;
}

std::string jsonKind(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

Error typeError(const Json& v, std::string_view where, std::string_view wanted) {
  return errorf("json: cannot unmarshal {} into {} of type {}", jsonKind(v), where, wanted);
}

// A string field: null leaves it as it was.
Status readString(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, where, "string");
  out = v.get<std::string>();
  return {};
}

Status readInt64(const Json& v, std::string_view where, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return typeError(v, where, "int64");
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return typeError(v, where, "int64");
  out = v.get<std::int64_t>();
  return {};
}

// 64 hex digits in lower case, or empty.
std::string sha256Text(std::string value) {
  if (value.size() != 64) return "";
  for (char& c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return value;
}

// One listing entry with what the listing's blob form adds to it.
struct ListedEntry {
  HFFile file;
  std::string lfsDigest;             // from an "lfs" object: 64 lower-case hex, else empty
  std::optional<std::int64_t> size;  // the LFS object's size, else the entry's
  bool blobId = false;               // the entry carries "blobId"
};

// An "lfs" object of the blob form. Any other shape only means no digest.
void readLfsObject(const Json& v, ListedEntry& entry) {
  for (const auto& [key, value] : v.items()) {
    if (keyMatches(key, "sha256") && value.is_string()) {
      entry.lfsDigest = sha256Text(value.get<std::string>());
    } else if (keyMatches(key, "size")) {
      std::int64_t size = 0;
      if (!value.is_null() && readInt64(value, "lfs.size", size)) entry.size = size;
    }
  }
}

Status decodeEntry(const Json& v, ListedEntry& entry) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "siblings", "object");
  std::optional<std::int64_t> lfsSize, listedSize;
  HFFile& file = entry.file;
  for (const auto& [key, value] : v.items()) {
    Status s;
    if (keyMatches(key, "rfilename")) {
      s = readString(value, "siblings.rfilename", file.Rfilename);
    } else if (keyMatches(key, "size")) {
      s = readInt64(value, "siblings.size", file.Size);
      if (s && !value.is_null()) listedSize = file.Size;
    } else if (keyMatches(key, "lfs")) {
      if (value.is_object()) {
        ListedEntry lfs;
        readLfsObject(value, lfs);
        entry.lfsDigest = lfs.lfsDigest;
        lfsSize = lfs.size;
        file.SHA256 = entry.lfsDigest;
      } else {
        s = readString(value, "siblings.lfs", file.SHA256);
      }
    } else if (keyMatches(key, "blobId")) {
      entry.blobId = true;
    }
    if (!s) return s;
  }
  entry.size = lfsSize ? lfsSize : listedSize;
  return {};
}

Result<std::vector<ListedEntry>> decodeListing(const std::string& body) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::vector<ListedEntry> entries;
  if (root.is_null()) return entries;
  if (!root.is_object()) return typeError(root, "listing", "object");
  for (const auto& [key, value] : root.items()) {
    if (!keyMatches(key, "siblings") || value.is_null()) continue;
    if (!value.is_array()) return typeError(value, "siblings", "array");
    entries.clear();
    for (const auto& v : value) {
      ListedEntry entry;
      if (Status s = decodeEntry(v, entry); !s) return s.error();
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The digest of a metadata body; empty when it has none.
Result<std::string> decodeMetadata(const std::string& body) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::string lfs;
  if (root.is_null()) return lfs;
  if (!root.is_object()) return typeError(root, "metadata", "object");
  for (const auto& [key, value] : root.items()) {
    if (!keyMatches(key, "lfs")) continue;
    if (Status s = readString(value, "lfs", lfs); !s) return s.error();
  }
  return lfs;
}

// A SHA-256 from an X-Linked-Etag value: 64 hex digits once the quotes are
// gone. A 40-digit value is a git object id, not a content digest.
std::string linkedDigest(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return sha256Text(std::move(value));
}

// Failures that say nothing about the file: the request never left this
// machine, or the hub asked us to come back later.
bool worthAnotherTry(const HttpResult<Response>& answer) {
  if (!answer) return answer.error().kind == FailureKind::Local;
  return asksToWait(answer->head.status, answer->head.headers);
}

// Sends every request at once, then asks again for those that failed for a
// local reason or were asked to wait, after the wait the hub asked for (1 s,
// then 2 s, when it named none), twice at most. Fails when a request still
// could not be sent; answers that still ask to wait are returned as they are.
Result<std::vector<HttpResult<Response>>> fetchPatiently(HttpClient& client, const std::vector<Request>& requests,
                                                         const Sleeper& sleep) {
  constexpr int maxRounds = 2;
  auto answers = client.fetchAll(requests);
  for (int round = 1; round <= maxRounds; ++round) {
    std::vector<std::size_t> again;
    long askedStatus = 0;
    std::optional<std::chrono::seconds> asked;
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!worthAnotherTry(answers[i])) continue;
      again.push_back(i);
      if (!answers[i]) continue;
      if (askedStatus == 0) askedStatus = answers[i]->head.status;
      if (auto wait = serverWait(answers[i]->head.headers, now)) asked = std::max(asked.value_or(*wait), *wait);
    }
    if (again.empty()) break;
    const std::chrono::seconds wait = asked.value_or(std::chrono::seconds(round));
    if (askedStatus != 0) {
      fmt::print("{}", waitLine(askedStatus, wait));
      std::fflush(stdout);
    }
    sleep(wait);
    std::vector<Request> retry;
    for (std::size_t i : again) retry.push_back(requests[i]);
    auto retried = client.fetchAll(retry);
    for (std::size_t k = 0; k < again.size(); ++k) answers[again[k]] = std::move(retried[k]);
  }
  for (const auto& answer : answers) {
    if (!answer && answer.error().kind == FailureKind::Local)
      return errorf("cannot reach the hub, out of descriptors or memory: {}", answer.error().message);
  }
  return answers;
}

// What one probe learned. The digest and the linked size count only from a
// response of the hub's own host (or a subdomain): a later hop elsewhere
// could name any file.
SizeProbe readProbe(const HttpResult<Response>& result, const std::string& hubHost) {
  SizeProbe probe;
  if (!result) return probe;
  const ResponseHead& head = result->head;
  std::optional<std::string> linkedSize;
  for (std::size_t i = 0; i < head.chain.size(); ++i) {
    const Headers& headers = head.chain[i];
    if (i >= head.chainHosts.size() || !keepsAuthorization(hubHost, head.chainHosts[i])) continue;
    if (auto etag = headerValue(headers, "X-Linked-Etag"); etag && probe.linkedDigest.empty())
      probe.linkedDigest = linkedDigest(*etag);
    if (auto size = headerValue(headers, "X-Linked-Size"); size && !linkedSize) linkedSize = *size;
  }
  if (head.status != 200) return probe;
  std::int64_t size = 0;
  if (auto length = headerValue(head.headers, "Content-Length")) {
    if (parseInt64(*length, size) && size > 0) probe.size = size;
  } else if (linkedSize && parseInt64(*linkedSize, size) && size > 0) {
    probe.size = size;
  }
  return probe;
}

std::string hostOf(const Hub& hub) {
  auto parsed = parseURL(hub.baseURL());
  return parsed ? parsed->host : std::string();
}

}  // namespace

Result<RepoListing> fetchRepoFiles(HttpClient& client, const Hub& hub, const std::string& repoID,
                                   const Sleeper& sleep) {
  auto answers = fetchPatiently(client, {hub.request(Method::Get, hub.listingURL(repoID))}, sleep);
  if (!answers) return answers.error();
  auto& listing = answers->front();
  if (!listing) return Error{listing.error().message};
  if (listing->head.status != 200) {
    Error error = errorf("HF API error: {} ({})", listing->head.statusText, listing->head.status);
    if (std::string advice = answerHint(listing->head.status, hub.origins()); !advice.empty()) {
      error.message += "\n" + advice;
    }
    return error;
  }
  auto decoded = decodeListing(listing->body);
  if (!decoded) return decoded.error();

  RepoListing out;
  bool blobForm = false;
  for (auto& entry : *decoded) {
    HFFile& file = entry.file;
    blobForm = blobForm || entry.blobId;
    auto safe = sanitizeRemotePath(file.Rfilename);
    if (!safe) {
      fmt::print("Warning: skipping file with unsafe name {}: {}\n", quote(file.Rfilename), safe.error().message);
      continue;
    }
    file.Rfilename = *safe;
    if (!entry.lfsDigest.empty()) {
      out.fileHashes[file.Rfilename] = entry.lfsDigest;
      if (entry.size) out.listedSizes[file.Rfilename] = *entry.size;
    }
    out.files.push_back(std::move(file));
  }

  // The blob form already gave every LFS file's digest, and the hub has no
  // per-file address to ask for the others.
  std::vector<HFFile*> unknown;
  if (!blobForm)
    for (auto& file : out.files)
      if (!out.fileHashes.count(file.Rfilename)) unknown.push_back(&file);
  if (unknown.empty()) return out;
  // Every lookup in flight at once, so a listing of hundreds of files costs
  // about one round trip. A failed lookup only means no digest for that file.
  std::vector<Request> lookups;
  lookups.reserve(unknown.size());
  for (const HFFile* file : unknown)
    lookups.push_back(hub.request(Method::Get, hub.metadataURL(repoID, file->Rfilename)));
  auto found = fetchPatiently(client, lookups, sleep);
  if (!found) return found.error();
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    const auto& answer = (*found)[i];
    if (!answer || answer->head.status != 200) continue;
    auto digest = decodeMetadata(answer->body);
    if (!digest) continue;
    HFFile& file = *unknown[i];
    file.SHA256 = toLower(*digest);
    if (!file.SHA256.empty()) out.fileHashes[file.Rfilename] = file.SHA256;
  }
  return out;
}

Result<std::vector<SizeProbe>> probeFileSizes(HttpClient& client, const Hub& hub, const std::string& repoID,
                                              const std::vector<std::string>& paths, const Sleeper& sleep) {
  std::vector<Request> probes;
  probes.reserve(paths.size());
  for (const auto& path : paths) probes.push_back(hub.request(Method::Head, hub.resolveURL(repoID, path)));
  auto answers = fetchPatiently(client, probes, sleep);
  if (!answers) return answers.error();
  const std::string hubHost = hostOf(hub);
  std::vector<SizeProbe> out;
  out.reserve(paths.size());
  for (const auto& result : *answers) out.push_back(readProbe(result, hubHost));
  return out;
}

std::int64_t getFileSize(HttpClient& client, const Hub& hub, const std::string& repoID, const std::string& path) {
  auto probes = probeFileSizes(client, hub, repoID, {path});
  return probes ? probes->front().size : 0;
}

}  // namespace tavix::hub
