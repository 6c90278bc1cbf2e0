// URL handling for the HTTP client, free of any connection state: making a
// URL text fit for the wire, reading its scheme and host, resolving redirect
// targets, and the rule for carrying the bearer header across a redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavix::hub {

// Brings a URL text into a form libcurl accepts without changing its meaning:
// bytes that may not appear raw in a request line (space, quotes, non-ASCII)
// are percent-encoded and the fragment is dropped, since it is never sent.
// Fails, with the reason as the message, on a control character anywhere
// ("invalid control character in URL") or a broken "%" escape in the path
// ("invalid URL escape \"%zz\""); escapes in the query are left as they are.
Result<std::string> prepareURL(std::string_view url);

// A repository path made fit for a URL path: every byte of each "/"-separated
// segment other than the unreserved ones (letters, digits, "-", ".", "_",
// "~") is percent-encoded, so "%41", "#" and "?" in a file name reach the
// server as part of that name. The "/" between segments stays.
std::string escapePath(std::string_view path);

struct ParsedURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without the port
  long port = 0;       // as written; 0 when none or the scheme's default (80, 443)
};

// Parses an absolute http or https URL. nullopt when it does not parse or has
// another scheme; std::bad_alloc when libcurl is out of memory.
std::optional<ParsedURL> parseURL(const std::string& url);

// Resolves a Location header (absolute, protocol-relative or relative) against
// the URL it came from, prepared as by prepareURL. nullopt when the location
// fails prepareURL, prepares to nothing, or does not resolve.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location);

// True when `candidate` is `host` itself or a name under it ("cdn.host.com"
// under "host.com", but not "evilhost.com"). Compares the bytes as they are.
bool sameHostOrSubdomain(std::string_view host, std::string_view candidate);

// The host part of the rule below: the same host or a subdomain of it,
// letters compared without regard to case. Hosts are given without the port,
// as parseURL returns them. Alone it also decides which hops of a probe may
// name a file's digest.
bool keepsAuthorization(std::string_view fromHost, std::string_view toHost);

// Whether a redirect hop may carry the bearer header: only to the same host or
// a subdomain of it, on the same port (another port is another service; the
// scheme's default port, written out or not, counts as no port, so
// "http://h/" to "https://h:443/" keeps it), and never from https to plain
// http, so a redirect cannot move the token into the clear. The
// caller applies this to every hop and, once a hop has dropped the header,
// never sends it again, even when a later hop comes back to the first host.
bool keepsAuthorization(const ParsedURL& from, const ParsedURL& to);

// The text with the user-info part ("user:password") of proxyURL replaced by
// "***" wherever it, or the password alone (when longer than three bytes),
// appears. The proxy address may be
// malformed: the user-info is everything between "://" (or the start) and the
// last "@". Unchanged when the address holds no "@".
std::string withoutUserInfo(std::string_view text, std::string_view proxyURL);

// The same for an address a request goes to: its user-info can only stand
// before the path, query or fragment (a password holding "/", "?" or "#"
// must escape them), so an "@" further on is left as it is.
std::string withoutURLUserInfo(std::string_view text, std::string_view url);

// True for the statuses whose Location the client follows: 301, 302, 303, 307
// and 308.
bool isRedirect(long status);

}  // namespace tavix::hub
