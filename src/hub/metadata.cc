#include "hub/metadata.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/path_safety.h"
#include "hub/hub.h"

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

Status decodeEntry(const Json& v, HFFile& file) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "siblings", "object");
  for (const auto& [key, value] : v.items()) {
    Status s;
    if (keyMatches(key, "rfilename")) s = readString(value, "siblings.rfilename", file.Rfilename);
    else if (keyMatches(key, "size")) s = readInt64(value, "siblings.size", file.Size);
    else if (keyMatches(key, "lfs")) s = readString(value, "siblings.lfs", file.SHA256);
    if (!s) return s;
  }
  return {};
}

Result<std::vector<HFFile>> decodeListing(const std::string& body) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::vector<HFFile> files;
  if (root.is_null()) return files;
  if (!root.is_object()) return typeError(root, "listing", "object");
  for (const auto& [key, value] : root.items()) {
    if (!keyMatches(key, "siblings") || value.is_null()) continue;
    if (!value.is_array()) return typeError(value, "siblings", "array");
    files.clear();
    for (const auto& entry : value) {
      HFFile file;
      if (Status s = decodeEntry(entry, file); !s) return s.error();
      files.push_back(std::move(file));
    }
  }
  return files;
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
  if (value.size() != 64) return "";
  for (char& c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return value;
}

SizeProbe readProbe(const HttpResult<Response>& result) {
  SizeProbe probe;
  if (!result) return probe;
  const ResponseHead& head = result->head;
  std::optional<std::string> linkedSize;
  for (const auto& headers : head.chain) {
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

}  // namespace

Result<RepoListing> fetchRepoFiles(HttpClient& client, const Hub& hub, const std::string& repoID) {
  auto listing = client.fetch(hub.request(Method::Get, hub.listingURL(repoID)));
  if (!listing) return Error{listing.error().message};
  if (listing->head.status != 200)
    return errorf("HF API error: {} ({})", listing->head.statusText, listing->head.status);
  auto decoded = decodeListing(listing->body);
  if (!decoded) return decoded.error();

  RepoListing out;
  for (auto& file : *decoded) {
    auto safe = sanitizeRemotePath(file.Rfilename);
    if (!safe) {
      fmt::print("Warning: skipping file with unsafe name {}: {}\n", quote(file.Rfilename), safe.error().message);
      continue;
    }
    file.Rfilename = *safe;
    out.files.push_back(std::move(file));
  }

  std::vector<HFFile>& kept = out.files;
  if (kept.empty()) return out;
  // Every lookup in flight at once, so a listing of hundreds of files costs
  // about one round trip. A failed lookup only means no digest for that file.
  std::vector<Request> lookups;
  lookups.reserve(kept.size());
  for (const auto& file : kept) lookups.push_back(hub.request(Method::Get, hub.metadataURL(repoID, file.Rfilename)));
  auto answers = client.fetchAll(lookups);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& answer = answers[i];
    if (!answer || answer->head.status != 200) continue;
    auto digest = decodeMetadata(answer->body);
    if (!digest) continue;
    kept[i].SHA256 = toLower(*digest);
    if (!kept[i].SHA256.empty()) out.fileHashes[kept[i].Rfilename] = kept[i].SHA256;
  }
  return out;
}

std::vector<SizeProbe> probeFileSizes(HttpClient& client, const Hub& hub, const std::string& repoID,
                                      const std::vector<std::string>& paths) {
  std::vector<Request> probes;
  probes.reserve(paths.size());
  for (const auto& path : paths) probes.push_back(hub.request(Method::Head, hub.resolveURL(repoID, path)));
  std::vector<SizeProbe> out;
  out.reserve(paths.size());
  for (const auto& result : client.fetchAll(probes)) out.push_back(readProbe(result));
  return out;
}

std::int64_t getFileSize(HttpClient& client, const Hub& hub, const std::string& repoID, const std::string& path) {
  return probeFileSizes(client, hub, repoID, {path}).front().size;
}

}  // namespace tavix::hub
