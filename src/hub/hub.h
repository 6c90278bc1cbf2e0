// Where the hub is and how its requests are formed: base address, token,
// repository IDs, request URLs and the clients' limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/environment.h"
#include "hub/environment.h"
#include "hub/hints.h"
#include "hub/http.h"

namespace tavix::hub {

// "https://huggingface.co", or HF_ENDPOINT when set and not empty, with any
// trailing "/" removed.
std::string endpointFrom(const Environment& environment);

// The hub one run talks to: every request it sends is built here, so the
// base address and the token travel together and nowhere else. `origins` says
// where the run's settings came from, for the advice after a failed answer.
class Hub {
 public:
  Hub(std::string baseURL, std::string hfToken, SettingOrigins origins = {})
      : baseURL_(std::move(baseURL)), hfToken_(std::move(hfToken)), origins_(std::move(origins)) {}

  const std::string& baseURL() const { return baseURL_; }
  const SettingOrigins& origins() const { return origins_; }
  // Whether requests carry a token, for advice after a refusal.
  bool hasToken() const { return !hfToken_.empty(); }

  // The revision file requests name: "main", or the commit a listing named.
  const std::string& revision() const { return revision_; }
  // This hub with its file requests pinned to `commit`, so a push to the
  // repository during a run cannot mix two versions of a model; "main" when
  // commit is not a commit id (isCommitID).
  Hub atRevision(std::string_view commit) const;

  // URLs of the request kinds; the repository ID goes in as it is, a file
  // path percent-encoded segment by segment (escapePath). File requests name
  // revision().
  std::string listingURL(std::string_view repoID) const;
  std::string metadataURL(std::string_view repoID, std::string_view path) const;
  std::string resolveURL(std::string_view repoID, std::string_view path) const;

  // A request to url carrying the token, when there is one.
  Request request(Method method, std::string url) const;

  // Reduces what the user typed (owner/name, or an address on this hub, its
  // path prefix included, or on the public hub; queries and fragments are
  // dropped) to owner/name. Fails for any other address with a scheme, which
  // would otherwise be sent as a nonsense ID.
  Result<std::string> normalizeRepoID(std::string_view reference) const;

 private:
  std::string baseURL_;
  std::string hfToken_;
  SettingOrigins origins_;
  std::string revision_ = "main";
};

// True for a commit id as the hub names one: 40 or 64 hex digits. Nothing
// else is ever put into a request path as a revision.
bool isCommitID(std::string_view text);

// The "Authorization: Bearer <token>" header when the token is not empty.
Headers authHeaders(std::string_view token);

// Limits of one client; zero means none.
struct ClientLimits {
  std::chrono::milliseconds overall{0};  // whole exchange
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds responseHeaders{0};  // after the request is written
  std::chrono::milliseconds stall{0};            // no byte received for this long
  bool http2 = true;
  // Largest body fetch and fetchAll collect in memory, counted after decoding.
  std::size_t maxCollectedBody = 64u << 20;
};

ClientLimits apiLimits();       // 30 s overall, answers up to 64 MiB
ClientLimits downloadLimits();  // 15 s connect, 30 s headers, 60 s stall, HTTP/1.1

// A client on libcurl with these proxy and CA settings (none by default:
// direct connections, the system's roots).
std::unique_ptr<HttpClient> makeClient(const ClientLimits& limits, const NetworkEnvironment& network = {});

}  // namespace tavix::hub
