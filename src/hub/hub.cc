#include "hub/hub.h"

#include <re2/re2.h>

#include <cstdlib>

#include "cli/records.h"
#include "common/text.h"

namespace tavix::hub {

namespace {

constexpr std::string_view defaultHub = "https://huggingface.co";

// The authority of the base address: host name, and port when one is given,
// so an address pasted from a local mirror reduces as well.
std::string hubHost() {
  std::string_view base = hubBaseURL();
  auto scheme = base.find("://");
  if (scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return std::string(base.substr(0, base.find('/')));
}

}  // namespace

const std::string& hubBaseURL() {
  static const std::string base = [] {
    const char* env = std::getenv("HF_ENDPOINT");
    std::string value = env && *env ? env : std::string(defaultHub);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }();
  return base;
}

std::string normalizeRepoID(std::string_view reference) {
  std::string text = trimSpace(reference);
  static const RE2 prefix("^(?:https?://)?(?:www\\.)?" + RE2::QuoteMeta(hubHost()) + "/");
  re2::StringPiece input(text);
  if (prefix.ok() && RE2::Consume(&input, prefix)) text = std::string(input);

  auto slash = text.find('/');
  if (slash == std::string::npos) return text;
  auto second = text.find('/', slash + 1);
  return text.substr(0, second);
}

std::string listingURL(std::string_view repoID) {
  return hubBaseURL() + "/api/models/" + std::string(repoID);
}

std::string metadataURL(std::string_view repoID, std::string_view path) {
  return hubBaseURL() + "/api/models/" + std::string(repoID) + "/revision/main/file/" + std::string(path);
}

std::string resolveURL(std::string_view repoID, std::string_view path) {
  return hubBaseURL() + "/" + std::string(repoID) + "/resolve/main/" + std::string(path);
}

Headers authHeaders(std::string_view token) {
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + std::string(token)}};
}

ClientLimits apiLimits() {
  ClientLimits limits;
  limits.overall = std::chrono::seconds(30);
  return limits;
}

ClientLimits downloadLimits() {
  ClientLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.responseHeaders = std::chrono::seconds(30);
  limits.stall = std::chrono::seconds(60);
  limits.http2 = false;
  return limits;
}

// Both live until the process ends and are never closed: no destructor may
// run while a worker thread could still be using them.
HttpClient& apiClient() {
  static HttpClient* const client = makeClient(apiLimits()).release();
  return *client;
}

HttpClient& downloadClient() {
  static HttpClient* const client = makeClient(downloadLimits()).release();
  return *client;
}

}  // namespace tavix::hub
