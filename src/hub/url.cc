/*
 * Turns file paths and redirect targets into URLs fit to send, takes URLs apart, and decides which
 * hosts may keep receiving credentials. A redirect target goes through prepareURL inside
 * resolveLocation before libcurl joins it to its base. The hosts, schemes and ports that parseURL
 * yields feed the keepsAuthorization overloads, which share one host comparison. The last helpers
 * mask user info in text and pick out redirect statuses. Nothing here keeps state between calls.
 */
#include "hub/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>

#include "common/text.h"

namespace tavix::hub {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Takes a raw path, not an escaped one: '%' is itself escaped, so "a%20b" becomes "a%2520b".
// Slashes stay, keeping the path's segments apart.
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) && c < 0x80)
      out += static_cast<char>(c);
    else if (c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Unlike escapePath, leaves '%' alone, so escapes already in the URL survive. The fragment is
// dropped, and a URL that is only a fragment comes back empty.
Result<std::string> prepareURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Error{"invalid control character in URL"};
  }
  std::string_view rest = url.substr(0, url.find('#'));
  const auto query = rest.find('?');
  // Escapes are checked in the path, after the authority.
  const auto schemeEnd = rest.find("://");
  const auto pathStart = schemeEnd == std::string_view::npos ? 0 : rest.find('/', schemeEnd + 3);
  const auto pathEnd = query == std::string_view::npos ? rest.size() : query;
  if (pathStart != std::string_view::npos) {
    for (std::size_t i = pathStart; i < pathEnd; ++i) {
      if (rest[i] != '%') continue;
      // For "/a%2", i is 2 and pathEnd is 4, so the escape is cut short and the message quotes
      // just "%2".
      if (i + 2 >= pathEnd)
        return errorf("invalid URL escape \"{}\"", rest.substr(i, std::min<std::size_t>(3, pathEnd - i)));
      if (!isHex(rest[i + 1]) || !isHex(rest[i + 2])) return errorf("invalid URL escape \"{}\"", rest.substr(i, 3));
    }
  }
  std::string out;
  out.reserve(rest.size());
  for (unsigned char c : rest) {
    switch (c) {
      case ' ':
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        out += fmt::format("%{:02X}", c);
        break;
      default:
        if (c >= 0x80)
          out += fmt::format("%{:02X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<ParsedURL> parseURL(const std::string& url) {
  // Short of memory, libcurl cannot parse: that is not a malformed address.
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();
  std::optional<ParsedURL> out;
  // Remembered rather than thrown at once, so the strings and the handle are released first.
  bool outOfMemory = false;
  auto ok = [&](CURLUcode code) {
    outOfMemory = outOfMemory || code == CURLUE_OUT_OF_MEMORY;
    return code == CURLUE_OK;
  };
  if (ok(curl_url_set(u, CURLUPART_URL, url.c_str(), 0))) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (ok(curl_url_get(u, CURLUPART_SCHEME, &scheme, 0)) && ok(curl_url_get(u, CURLUPART_HOST, &host, 0))) {
      // CURLUE_NO_PORT: none written, or the scheme's default.
      const bool named = ok(curl_url_get(u, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT));
      out = ParsedURL{lowerASCII(scheme), lowerASCII(host), named ? std::strtol(port, nullptr, 10) : 0};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  if (outOfMemory) throw std::bad_alloc();
  if (out && out->scheme != "http" && out->scheme != "https") return std::nullopt;
  return out;
}

std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  auto escaped = prepareURL(location);
  if (!escaped || escaped->empty()) return std::nullopt;
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, escaped->c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// Compares bytes as given, so callers lower the case first. The dot check accepts "a.hub" for
// "hub" but refuses "ahub".
bool sameHostOrSubdomain(std::string_view host, std::string_view candidate) {
  if (candidate == host) return true;
  return candidate.size() > host.size() && candidate.ends_with(host) &&
         candidate[candidate.size() - host.size() - 1] == '.';
}

bool keepsAuthorization(std::string_view fromHost, std::string_view toHost) {
  return sameHostOrSubdomain(lowerASCII(fromHost), lowerASCII(toHost));
}

bool keepsAuthorization(const ParsedURL& from, const ParsedURL& to) {
  if (from.scheme == "https" && to.scheme != "https") return false;
  // Default ports are both 0, so a move from http to https on the same host passes.
  if (from.port != to.port) return false;
  return keepsAuthorization(from.host, to.host);
}

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // Searching resumes after the inserted text, so the loop ends even when `to` contains `from`.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string withoutUserInfo(std::string_view text, std::string_view proxyURL) {
  std::string out(text);
  // The last '@' ends the user info, so a password containing '@' is masked whole.
  const auto at = proxyURL.rfind('@');
  if (at == std::string_view::npos) return out;
  const auto scheme = proxyURL.find("://");
  const std::size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  const std::string_view userInfo = proxyURL.substr(start, at - start);
  // The whole pair goes before the password alone; the other way round, the pair would no longer
  // match and the user name would stay.
  replaceAll(out, userInfo, "***");
  const auto colon = userInfo.find(':');
  // A password of a few letters alone would match ordinary words of the message.
  if (colon != std::string_view::npos && userInfo.size() - colon > 4) {
    replaceAll(out, userInfo.substr(colon + 1), "***");
  }
  return out;
}

std::string withoutURLUserInfo(std::string_view text, std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Cut at the end of the authority, so an '@' in the path or query is not taken for the end of
  // user info.
  return withoutUserInfo(text, url.substr(0, url.find_first_of("/?#", start)));
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace tavix::hub
