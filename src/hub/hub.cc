#include "hub/hub.h"

#include <re2/re2.h>

#include <cstdlib>

#include "common/text.h"
#include "hub/url.h"

namespace tavix::hub {

namespace {

constexpr std::string_view defaultHub = "https://huggingface.co";

// The authority of a base address: host name, and port when one is given,
// so an address pasted from a local mirror reduces as well.
std::string hostOf(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return std::string(base.substr(0, base.find('/')));
}

}  // namespace

std::string endpointFromEnvironment() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string value = env && *env ? env : std::string(defaultHub);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string Hub::normalizeRepoID(std::string_view reference) const {
  std::string text = trimSpace(reference);
  const RE2 prefix("^(?:https?://)?(?:www\\.)?" + RE2::QuoteMeta(hostOf(baseURL_)) + "/");
  re2::StringPiece input(text);
  if (prefix.ok() && RE2::Consume(&input, prefix)) text = std::string(input);

  auto slash = text.find('/');
  if (slash == std::string::npos) return text;
  auto second = text.find('/', slash + 1);
  return text.substr(0, second);
}

std::string Hub::listingURL(std::string_view repoID) const {
  // Asks for every file's size and LFS digest in the one answer.
  return baseURL_ + "/api/models/" + std::string(repoID) + "?blobs=true";
}

std::string Hub::metadataURL(std::string_view repoID, std::string_view path) const {
  return baseURL_ + "/api/models/" + std::string(repoID) + "/revision/main/file/" + escapePath(path);
}

std::string Hub::resolveURL(std::string_view repoID, std::string_view path) const {
  return baseURL_ + "/" + std::string(repoID) + "/resolve/main/" + escapePath(path);
}

Request Hub::request(Method method, std::string url) const {
  return Request{method, std::move(url), authHeaders(hfToken_)};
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

}  // namespace tavix::hub
