#include "hub/hub.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "hub/url.h"

namespace tavix::hub {

namespace {

constexpr std::string_view defaultHub = "https://huggingface.co";

// The authority (host name, and port when one is given) and the path of a
// base address, so an address pasted from a mirror reduces as well.
struct BaseParts {
  std::string authority;
  std::string path;  // "" or "/hf"
};

BaseParts partsOf(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  auto slash = base.find('/');
  if (slash == std::string_view::npos) return {std::string(base), ""};
  std::string path(base.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {std::string(base.substr(0, slash)), path};
}

// Removes an address on this host from the start of text: an optional scheme,
// an optional "www.", the host in any letter case (as hosts and schemes are),
// then the path exactly as it is, then "/". True when it did.
bool consumeAddress(std::string& text, const BaseParts& base) {
  const RE2 prefix("^(?i:(?:https?://)?(?:www\\.)?" + RE2::QuoteMeta(base.authority) + ")" + RE2::QuoteMeta(base.path) +
                   "/");
  re2::StringPiece input(text);
  if (!prefix.ok() || !RE2::Consume(&input, prefix)) return false;
  text = std::string(input);
  return true;
}

}  // namespace

std::string endpointFrom(const Environment& environment) {
  std::string value = environment.value("HF_ENDPOINT");
  if (value.empty()) value = defaultHub;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

Result<std::string> Hub::normalizeRepoID(std::string_view reference) const {
  std::string text = trimSpace(reference);
  // A query or fragment pasted with the address is no part of the ID.
  text = text.substr(0, text.find_first_of("?#"));
  // Addresses on the hub in use and, pasted from a browser, on the public one.
  if (!consumeAddress(text, partsOf(baseURL_))) consumeAddress(text, partsOf(defaultHub));
  if (text.find("://") != std::string::npos) {
    std::string hosts = baseURL_ == defaultHub ? baseURL_ : fmt::format("{} or {}", baseURL_, defaultHub);
    return errorf("cannot take a repository ID from {}: give owner/name, or an address on {}",
                  quote(trimSpace(reference)), hosts);
  }

  auto slash = text.find('/');
  if (slash == std::string::npos) return text;
  auto second = text.find('/', slash + 1);
  return text.substr(0, second);
}

bool isCommitID(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Hub Hub::atRevision(std::string_view commit) const {
  Hub pinned = *this;
  pinned.revision_ = isCommitID(commit) ? std::string(commit) : "main";
  return pinned;
}

std::string Hub::listingURL(std::string_view repoID) const {
  // Asks for every file's size and LFS digest in the one answer.
  return baseURL_ + "/api/models/" + std::string(repoID) + "?blobs=true";
}

std::string Hub::metadataURL(std::string_view repoID, std::string_view path) const {
  return baseURL_ + "/api/models/" + std::string(repoID) + "/revision/" + revision_ + "/file/" + escapePath(path);
}

std::string Hub::resolveURL(std::string_view repoID, std::string_view path) const {
  return baseURL_ + "/" + std::string(repoID) + "/resolve/" + revision_ + "/" + escapePath(path);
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
