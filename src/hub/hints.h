// What to tell a person whose network set-up keeps the hub out of reach: the
// environment checked before the first request, and the one line of advice
// added to a failed exchange whose cause is known.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/environment.h"
#include "common/result.h"
#include "hub/environment.h"

namespace tavix::hub {

// Checks the variables a request depends on before anything is sent: an
// HF_ENDPOINT without an http:// or https:// scheme, and an SSL_CERT_FILE or
// CURL_CA_BUNDLE that names no regular file. Returns the first problem found,
// naming the variable and its value.
Status checkNetworkVariables(const Environment& environment);

// True when NO_PROXY (in libcurl's form: "*", or names separated by commas,
// each matching the host itself and the names under it) sends host direct.
bool bypassesProxy(std::string_view noProxy, std::string_view host);

// The proxy a request for a URL of this scheme and host goes through, and the
// variable that named it; both empty when the request goes direct.
struct ProxyChoice {
  std::string url, variable;
};
ProxyChoice proxyFor(const NetworkEnvironment& network, std::string_view scheme, std::string_view host);

// The advice line for a server certificate that no trusted authority signed.
std::string certificateHint();

// The advice line for a proxy that failed: which variable named it, and its
// address with the user part ("user:password") shown as "***".
std::string proxyHint(std::string_view variable, std::string_view proxyURL);

// Where the run's settings came from, for advice after a failure to name
// what to change. The run sequence fills it from what it read at start.
struct SettingOrigins {
  std::string token;          // "HF_TOKEN", "the token file \"PATH\"", "the prompt"; empty: not known
  std::string proxyVariable;  // the variable naming a proxy that plain-http requests to the hub go
                              // through; empty when they go direct (an https request tunnels through
                              // a proxy, which then cannot answer in the hub's place)
  std::string proxy;          // that proxy's address
};

// The advice line for a listing answered with this status: for 401 the hub
// refused the token (naming where it came from), for 403 not through such a
// proxy the repository is gated or the token has no access to it (naming the
// repository's page, `repoPage`, when given), for 404 the repository ID or the token's access is
// wrong; through a plain-http proxy any other status may be the proxy's own
// answer (naming the variable). Empty for the rest (429 has rateLimitHint).
std::string answerHint(long status, const SettingOrigins& origins, std::string_view repoPage = {});

// The advice line once the hub still refuses with 429 after the waits: it
// limits requests per address, a token raises the limit (`withToken`: the run
// sent one), and when to try again (`wait`, from Retry-After or RateLimit;
// nothing when the answer named no time).
std::string rateLimitHint(std::optional<std::chrono::seconds> wait, bool withToken);

// The advice line after "Error: Hugging Face token is required to proceed.":
// where a token comes from.
std::string tokenSourceHint();

// The advice line after a merge of the shards in `folder` failed: the folder
// is kept, and a later run merges them without fetching them again.
std::string keptShardsHint(std::string_view folder);

// The advice line for a connection that could not be made to url: the host
// name does not resolve (`resolve`), or nothing accepts connections there.
// When `endpoint` (the address HF_ENDPOINT gave the hub; empty when unset)
// is on the same host, says that the address comes from HF_ENDPOINT.
std::string unreachableHint(std::string_view url, bool resolve, std::string_view endpoint);

// The advice line for a CA file that holds no certificate the TLS library
// can read, naming the variable that gave it.
std::string caFileHint(std::string_view variable, std::string_view path);

// A failure message split into its own text and the advice line of this
// unit that ends it (empty when there is none).
std::pair<std::string, std::string> splitAdvice(std::string_view message);

// A failure message made fit for the terminal: every control character
// escaped, except the line break before an advice line of this unit that ends
// it (the advice itself is escaped too, so a look-alike from a server cannot
// carry control characters either).
std::string escapeKeepingAdvice(std::string_view message);

}  // namespace tavix::hub
