#include "hub/metadata.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "common/path_safety.h"
#include "common/text.h"
#include "common/warnings.h"
#include "hub/hints.h"
#include "hub/hub.h"
#include "hub/url.h"

namespace tavix::hub {
namespace {

// Keys stay in document order so that, as with repeated keys, the last one
// matching a field wins.
using Json = nlohmann::ordered_json;

// Remembers why parsing failed, for the readers below.
class ParseErrorNote {
 public:
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = message_.find("] "); message_.starts_with("[json.exception") && close != std::string::npos)
      message_.erase(0, close + 2);
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Feeds the first JSON value of a body to the reader; what follows it is
// ignored. Fails with "invalid JSON: " and the parser's reason.
template <typename Reader>
Status readFirstValue(const std::string& body, Reader& reader) {
  bool ok = false;
  try {
    ok = Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return errorf("invalid JSON: {}", e.what());
  }
  if (!ok) return errorf("invalid JSON: {}", reader.message().empty() ? "unreadable body" : reader.message());
  return {};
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

// An LFS object of the listing's blob form, for the file at `index`.
struct ListedLfs {
  std::size_t index = 0;
  std::string digest;  // 64 lower-case hex
  std::optional<std::int64_t> size;
};

// A decoded listing: its entries in order, and what the blob form added to
// them (kept apart, so that a listing of plain entries costs only its files).
// Only entries with a safe path that the caller wants are kept; the others
// are dropped as they are read, so a listing of millions of entries nobody
// downloads costs no more than its text.
struct DecodedListing {
  std::vector<HFFile> files;
  std::vector<ListedLfs> lfs;  // in index order
  bool blobForm = false;       // some entry carries "blobId"
  RepeatedWarning unsafe;      // one line per entry dropped for its path
};

// Decodes a listing body while it is parsed, so that a listing of many
// megabytes never exists as a tree: each entry of "siblings" is built as a
// small tree of its own holding only the keys decodeEntry reads (a container
// under them kept as an empty one of its kind, since only its kind counts),
// decoded, and dropped; everything else is passed over. The outcome is the one
// a whole tree would give: a syntax error anywhere wins over a type error; of
// a repeated key the last value counts, in the place of the first; of the keys
// matching "siblings" (in any letter case) the last that holds an array gives
// the entries, and one of another type, or holding an entry that does not
// decode, fails the listing.
class ListingReader : public ParseErrorNote {
 public:
  explicit ListingReader(const PathFilter& wanted) : wanted_(wanted) {}
  bool null() {
    return value(Kind::null, [](Builder& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return value(Kind::boolean, [&](Builder& b) { return b.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return value(Kind::number_integer, [&](Builder& b) { return b.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return value(Kind::number_unsigned, [&](Builder& b) { return b.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return value(Kind::number_float, [&](Builder& b) { return b.number_float(v, s); });
  }
  bool string(std::string& v) {
    // Longer texts cannot be a commit id; they are not kept.
    if (skipped_ == 0 && !open_.empty() && open_.back().child == Role::Sha) sha_ = v.size() <= 64 ? v : "";
    return value(Kind::string, [&](Builder& b) { return b.string(v); });
  }
  bool binary(Json::binary_t& v) {
    return value(Kind::binary, [&](Builder& b) { return b.binary(v); });
  }
  bool start_object(std::size_t n) {
    return value(Kind::object, [&](Builder& b) { return b.start_object(n); });
  }
  bool start_array(std::size_t n) {
    return value(Kind::array, [&](Builder& b) { return b.start_array(n); });
  }
  bool end_object() {
    return close([](Builder& b) { return b.end_object(); });
  }
  bool end_array() {
    return close([](Builder& b) { return b.end_array(); });
  }
  bool key(std::string& k);

  // The entries, once the whole value has been read without a syntax error;
  // or the first type error, as decodeEntry words it.
  Result<DecodedListing> entries();
  // The text of the listing's top-level "sha" (the commit it describes), or
  // empty when it has none that is a text.
  const std::string& sha() const { return sha_; }

 private:
  using Kind = Json::value_t;
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;
  // What a value is to the listing.
  enum class Role {
    Root,
    Skipped,   // not read
    Siblings,  // the value of a key matching "siblings"
    Entry,     // an element of a "siblings" array
    Lfs,       // an entry's "lfs"
    Kept,      // another key decodeEntry reads, or one of "lfs"
    Sha,       // the top-level "sha"
  };
  struct Open {
    Role role;   // of the container itself
    bool built;  // its start went to the entry's builder, so its end goes too
    Role child;  // of every element (arrays), or of the value of the last key (objects)
  };
  // The value of one key matching "siblings", by the key's exact text.
  struct Slot {
    std::string key;
    Kind kind = Kind::null;
    DecodedListing entries;
    std::optional<Error> error;  // of the first entry that did not decode
  };

  template <typename Forward>
  bool value(Kind kind, Forward forward);
  template <typename Forward>
  bool close(Forward forward);
  void finishEntry();
  // Adds a decoded entry to the listing, unless its path is unsafe (a warning
  // then) or not wanted.
  void keep(ListedEntry entry, DecodedListing& to) const;

  // The containers being read, down to the deepest one anything is kept of;
  // below that, values nothing reads are only counted, so however deep an
  // ignored value nests, it costs no memory.
  std::vector<Open> open_;
  std::size_t skipped_ = 0;
  Kind rootKind_ = Kind::null;
  std::vector<Slot> slots_;
  std::size_t slot_ = 0;  // the slot of the "siblings" value being read
  Json entry_;
  std::optional<Builder> builder_;
  const PathFilter& wanted_;
  std::string sha_;
};

bool ListingReader::key(std::string& k) {
  if (skipped_ > 0) return true;
  Open& top = open_.back();
  top.child = Role::Skipped;
  switch (top.role) {
    case Role::Root:
      if (keyMatches(k, "siblings")) {
        auto same = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == k; });
        if (same == slots_.end())
          same = slots_.insert(slots_.end(), Slot{.key = k, .kind = Kind::null, .entries = {}, .error = {}});
        slot_ = static_cast<std::size_t>(same - slots_.begin());
        top.child = Role::Siblings;
      } else if (keyMatches(k, "sha")) {
        top.child = Role::Sha;
      }
      return true;
    case Role::Entry:
      if (keyMatches(k, "lfs"))
        top.child = Role::Lfs;
      else if (keyMatches(k, "rfilename") || keyMatches(k, "size") || keyMatches(k, "blobId"))
        top.child = Role::Kept;
      break;
    case Role::Lfs:
      if (keyMatches(k, "sha256") || keyMatches(k, "size")) top.child = Role::Kept;
      break;
    default:
      break;
  }
  return top.child == Role::Skipped || builder_->key(k);
}

template <typename Forward>
bool ListingReader::value(Kind kind, Forward forward) {
  const bool container = kind == Kind::object || kind == Kind::array;
  if (skipped_ > 0) {
    skipped_ += container;
    return true;
  }
  const Role role = open_.empty() ? Role::Root : open_.back().child;
  // A later "sha" that is not a text leaves the listing without a commit, as
  // any repeated key decides by its last value.
  if (role == Role::Sha && kind != Kind::string) sha_.clear();
  if ((role == Role::Skipped || role == Role::Sha) && container) {
    skipped_ = 1;
    return true;
  }
  Role child = Role::Skipped;
  bool built = false;
  switch (role) {
    case Role::Root:
      rootKind_ = kind;
      break;
    case Role::Skipped:
      break;
    case Role::Sha:
      break;
    case Role::Siblings: {
      Slot& slot = slots_[slot_];
      slot.kind = kind;
      slot.entries = {};
      slot.error.reset();
      if (kind == Kind::array) child = Role::Entry;
      break;
    }
    case Role::Entry:
      entry_ = Json();
      builder_.emplace(entry_, false);
      [[fallthrough]];
    case Role::Lfs:
    case Role::Kept:
      built = true;
      if (!forward(*builder_)) return false;
      break;
  }
  if (container) {
    open_.push_back({role, built, child});
  } else if (role == Role::Entry) {
    finishEntry();
  }
  return true;
}

template <typename Forward>
bool ListingReader::close(Forward forward) {
  if (skipped_ > 0) {
    --skipped_;
    return true;
  }
  const Open top = open_.back();
  open_.pop_back();
  if (top.built && !forward(*builder_)) return false;
  if (top.role == Role::Entry) finishEntry();
  return true;
}

void ListingReader::finishEntry() {
  Slot& slot = slots_[slot_];
  if (!slot.error) {
    ListedEntry entry;
    DecodedListing& to = slot.entries;
    if (Status s = decodeEntry(entry_, entry); !s) {
      slot.error = s.error();
      to = {};
    } else {
      to.blobForm = to.blobForm || entry.blobId;
      keep(std::move(entry), to);
    }
  }
  builder_.reset();
  entry_ = Json();
}

void ListingReader::keep(ListedEntry entry, DecodedListing& to) const {
  HFFile& file = entry.file;
  auto safe = sanitizeRemotePath(file.Rfilename);
  if (!safe) {
    to.unsafe.add(
        fmt::format("Warning: skipping file with unsafe name {}: {}", quote(file.Rfilename), safe.error().message));
    return;
  }
  if (wanted_ && !wanted_(file.Rfilename)) return;
  if (!entry.lfsDigest.empty()) to.lfs.push_back({to.files.size(), std::move(entry.lfsDigest), entry.size});
  to.files.push_back(std::move(file));
}

Result<DecodedListing> ListingReader::entries() {
  DecodedListing out;
  if (rootKind_ == Kind::null) return out;
  if (rootKind_ != Kind::object) return typeError(Json(rootKind_), "listing", "object");
  for (Slot& slot : slots_) {
    if (slot.kind == Kind::null) continue;
    if (slot.kind != Kind::array) return typeError(Json(slot.kind), "siblings", "array");
    if (slot.error) return *slot.error;
    out = std::move(slot.entries);
  }
  return out;
}

Result<DecodedListing> decodeListing(const std::string& body, const PathFilter& wanted, std::string& sha) {
  ListingReader reader(wanted);
  if (Status read = readFirstValue(body, reader); !read) return read.error();
  sha = reader.sha();
  return reader.entries();
}

// Reads the "lfs" of a metadata body while it is parsed and keeps nothing
// else, so a body of many megabytes never exists as a tree. The outcome is the
// one a whole tree would give: a syntax error anywhere wins over a type error;
// of a repeated key the last value counts, in the place of the first.
class MetadataReader : public ParseErrorNote {
 public:
  bool null() { return scalar(Kind::null); }
  bool boolean(bool) { return scalar(Kind::boolean); }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::number_integer); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::number_unsigned); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(Kind::number_float); }
  bool binary(Json::binary_t&) { return scalar(Kind::binary); }
  bool string(std::string& v) { return scalar(Kind::string, &v); }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(std::string& k) {
    lfs_.reset();
    if (depth_ != 1 || !keyMatches(k, "lfs")) return true;
    auto same = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == k; });
    if (same == slots_.end()) same = slots_.insert(slots_.end(), Slot{k, Kind::null, {}});
    lfs_ = static_cast<std::size_t>(same - slots_.begin());
    return true;
  }

  // The digest text (empty when there is none), or the first type error.
  Result<std::string> digest() const {
    std::string lfs;
    if (rootKind_ == Kind::null) return lfs;
    if (rootKind_ != Kind::object) return typeError(Json(rootKind_), "metadata", "object");
    for (const Slot& slot : slots_) {
      if (slot.kind == Kind::null) continue;
      if (slot.kind != Kind::string) return typeError(Json(slot.kind), "lfs", "string");
      lfs = slot.text;
    }
    return lfs;
  }

 private:
  using Kind = Json::value_t;
  struct Slot {
    std::string key;
    Kind kind;
    std::string text;
  };

  // A value starts: the root's kind, or the value of an "lfs" key of the root.
  void take(Kind kind, const std::string* text) {
    if (depth_ == 0) rootKind_ = kind;
    if (depth_ != 1 || !lfs_) return;
    Slot& slot = slots_[*lfs_];
    slot.kind = kind;
    slot.text = text && text->size() <= 64 ? *text : std::string();
    lfs_.reset();
  }
  bool scalar(Kind kind, const std::string* text = nullptr) {
    take(kind, text);
    return true;
  }
  bool open(Kind kind) {
    take(kind, nullptr);
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Kind rootKind_ = Kind::null;
  std::vector<Slot> slots_;
  std::optional<std::size_t> lfs_;  // the slot whose value comes next
};

// The digest text of a metadata body; empty when it has none.
Result<std::string> decodeMetadata(const std::string& body) {
  MetadataReader reader;
  if (Status read = readFirstValue(body, reader); !read) return read.error();
  return reader.digest();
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
    if (!sleep(wait)) break;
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

Result<RepoListing> fetchRepoFiles(HttpClient& client, const Hub& hub, const std::string& repoID, const Sleeper& sleep,
                                   const PathFilter& wanted) {
  auto answers = fetchPatiently(client, {hub.request(Method::Get, hub.listingURL(repoID))}, sleep);
  if (!answers) return answers.error();
  auto& listing = answers->front();
  if (!listing) return Error{listing.error().message};
  if (listing->head.status != 200) {
    Error error = errorf("HF API error: {} ({})", listing->head.statusText, listing->head.status);
    // The hub still refused after the waits: say why, and when to come back.
    std::string advice =
        listing->head.status == 429
            ? rateLimitHint(serverWait(listing->head.headers, std::chrono::system_clock::now()), hub.hasToken())
            : answerHint(listing->head.status, hub.origins(), hub.baseURL() + "/" + repoID);
    if (!advice.empty()) error.message += "\n" + advice;
    return error;
  }
  std::string sha;
  auto decoded = decodeListing(listing->body, wanted, sha);
  // The answer is read: its memory goes back before anything else is built.
  std::string().swap(listing->body);
  if (!decoded) return decoded.error();
  decoded->unsafe.print("Warning: skipped {} more files with unsafe names\n");

  RepoListing out;
  out.revision = hub.atRevision(sha).revision();
  out.files = std::move(decoded->files);
  for (const ListedLfs& listed : decoded->lfs) {
    const std::string& path = out.files[listed.index].Rfilename;
    out.fileHashes[path] = listed.digest;
    if (listed.size) out.listedSizes[path] = *listed.size;
  }

  // The blob form already gave every LFS file's digest, and the hub has no
  // per-file address to ask for the others.
  std::vector<HFFile*> unknown;
  if (!decoded->blobForm)
    for (auto& file : out.files)
      if (!out.fileHashes.count(file.Rfilename)) unknown.push_back(&file);
  if (unknown.empty()) return out;
  // Every lookup in flight at once, so a listing of hundreds of files costs
  // about one round trip. A failed lookup only means no digest for that file.
  // They ask for the commit the listing described, as every later request does.
  const Hub pinned = hub.atRevision(out.revision);
  std::vector<Request> lookups;
  lookups.reserve(unknown.size());
  for (const HFFile* file : unknown)
    lookups.push_back(pinned.request(Method::Get, pinned.metadataURL(repoID, file->Rfilename)));
  auto found = fetchPatiently(client, lookups, sleep);
  if (!found) return found.error();
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    const auto& answer = (*found)[i];
    if (!answer || answer->head.status != 200) continue;
    auto digest = decodeMetadata(answer->body);
    if (!digest) continue;
    // Only a SHA-256 counts: anything else would fail every download of the
    // file, or make a hub's stray text its expected digest.
    HFFile& file = *unknown[i];
    file.SHA256 = sha256Text(*digest);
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

std::int64_t getFileSize(HttpClient& client, const Hub& hub, const std::string& repoID, const std::string& path,
                         const Sleeper& sleep) {
  auto probes = probeFileSizes(client, hub, repoID, {path}, sleep);
  return probes ? probes->front().size : 0;
}

}  // namespace tavix::hub
