// Where the hub is and how its requests are formed: base address, repository
// IDs, request URLs, the bearer header and the two process-wide clients.
#pragma once

#include <string>
#include <string_view>

#include "hub/http.h"

namespace tavix::hub {

// "https://huggingface.co", or HF_ENDPOINT when set and not empty (trailing
// "/" removed). Read once.
const std::string& hubBaseURL();

// Reduces what the user typed (owner/name, or a hub address) to owner/name.
std::string normalizeRepoID(std::string_view reference);

// URLs of the four request kinds; the texts go in exactly as they are.
std::string listingURL(std::string_view repoID);
std::string metadataURL(std::string_view repoID, std::string_view path);
std::string resolveURL(std::string_view repoID, std::string_view path);

// The "Authorization: Bearer <token>" header when the token is not empty.
Headers authHeaders(std::string_view token);

// Limits of one client; zero means none.
struct ClientLimits {
  std::chrono::milliseconds overall{0};          // whole exchange
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds responseHeaders{0};  // after the request is written
  std::chrono::milliseconds stall{0};            // no byte received for this long
  bool http2 = true;
};

ClientLimits apiLimits();       // 30 s overall
ClientLimits downloadLimits();  // 15 s connect, 30 s headers, 60 s stall, HTTP/1.1

std::unique_ptr<HttpClient> makeClient(const ClientLimits& limits);

// Process-wide clients, built on first use and never replaced.
HttpClient& apiClient();
HttpClient& downloadClient();

}  // namespace tavix::hub
