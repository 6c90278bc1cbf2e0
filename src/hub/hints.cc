/*
 * Builds the advice that follows a failed request, and checks and applies the network settings
 * that advice refers to. checkNetworkVariables rejects bad settings, while proxyFor picks the
 * proxy for a URL after bypassesProxy has consulted the exception list. The hint functions turn a
 * status, URL or setting into text and keep no state. The constant beginnings tie them to
 * splitAdvice, which finds advice again on the last line of a message, and escapeKeepingAdvice
 * relies on that split to keep the two parts on separate lines.
 */
#include "hub/hints.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "hub/url.h"

namespace tavix::hub {
namespace {

// How each advice line begins, so a message can be told to end with one.
constexpr std::string_view certificateAdvice = "The server's certificate is not signed by a trusted authority.";
constexpr std::string_view proxyAdvice = "The proxy failed:";
constexpr std::string_view tokenAdvice = "The hub refused the token";
constexpr std::string_view repositoryAdvice = "Check the repository ID";
constexpr std::string_view gatedAdvice = "The repository is gated, or the token has no access to it";
constexpr std::string_view rateLimitAdvice = "The hub limits how many requests an address may make";
constexpr std::string_view proxyAnswerAdvice = "The request went through the proxy";
constexpr std::string_view resolveAdvice = "The host name ";
constexpr std::string_view connectAdvice = "Nothing accepts connections at ";
constexpr std::string_view caFileAdvice = "The CA file in ";
// splitAdvice recognises only these beginnings. A hint that should be split off must start with
// one of them, so build its text from the same constant.
constexpr std::string_view adviceBeginnings[] = {
    certificateAdvice, proxyAdvice,       tokenAdvice,   repositoryAdvice, gatedAdvice,
    rateLimitAdvice,   proxyAnswerAdvice, resolveAdvice, connectAdvice,    caFileAdvice};

// "scheme://host:port" of a URL, the part a connection is made to.
std::string_view originOf(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", authority + 3));
}

}  // namespace

// Stops at the first bad setting and returns an error for it, whereas networkEnvironment silently
// passes over a bundle it can't use. Unset and empty variables are accepted.
Status checkNetworkVariables(const Environment& environment) {
  const std::string endpoint = environment.value("HF_ENDPOINT");
  if (!endpoint.empty()) {
    const std::string lower = lowerASCII(endpoint);
    if (!startsWith(lower, "https://") && !startsWith(lower, "http://")) {
      return errorf(
          "HF_ENDPOINT {} has no scheme: write the address with https:// (or http:// for a plain-HTTP mirror)",
          quote(endpoint));
    }
  }
  // Both are checked: a name that points nowhere is a mistake worth hearing
  // about even when the other variable would have been used.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const std::string path = environment.value(name);
    if (path.empty()) continue;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errorf("{} names a file that does not exist: {}", name, quote(path));
    if (!S_ISREG(st.st_mode)) return errorf("{} names something that is not a file: {}", name, quote(path));
  }
  return {};
}

// An entry matches the host itself and its subdomains, ignoring case and leading dots:
// "example.com" and ".example.com" both cover "api.example.com". The dot put before the entry
// keeps "notexample.com" from matching.
bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  const std::string name = lowerASCII(host);
  std::size_t start = 0;
  // The last entry ends at size(), which moves start to size() + 1 and ends the loop. An empty
  // list gets one pass with an empty entry and yields false.
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = lowerASCII(trimSpace(noProxy.substr(start, end - start)));
    // Advance before the checks below, or the continue for an empty entry would repeat it forever.
    start = end + 1;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // Without this, an entry such as "." would become a bare "." suffix and match a host written
    // with a trailing dot.
    if (entry.empty()) continue;
    if (name == entry || endsWith(name, "." + entry)) return true;
  }
  return false;
}

// The scheme is compared exactly, so pass it in lower case; anything but "https" selects the HTTP
// proxy. An empty choice means a direct connection.
ProxyChoice proxyFor(const NetworkEnvironment& network, std::string_view scheme, std::string_view host) {
  const bool https = scheme == "https";
  const std::string& proxy = https ? network.httpsProxy : network.httpProxy;
  if (proxy.empty() || bypassesProxy(network.noProxy, host)) return {};
  return {proxy, https ? network.httpsProxyVariable : network.httpProxyVariable};
}

std::string certificateHint() {
  return std::string(certificateAdvice) +
         " To trust a private CA, set SSL_CERT_FILE (or CURL_CA_BUNDLE; SSL_CERT_FILE wins when both are set)"
         " to its PEM file.";
}

std::string proxyHint(std::string_view variable, std::string_view proxyURL) {
  return fmt::format("{} {} is {}. Check its address and credentials, or list the host in NO_PROXY.", proxyAdvice,
                     variable, quote(withoutUserInfo(proxyURL, proxyURL)));
}

// The order of the tests matters: 401 and 404 get their own advice even through a proxy, while a
// 403 gets the gated advice only when no proxy variable is given. Other statuses get no advice
// unless a proxy was involved.
std::string answerHint(long status, const SettingOrigins& origins, std::string_view repoPage) {
  if (status == 401) {
    if (origins.token == "HF_TOKEN") {
      return std::string(tokenAdvice) +
             " from HF_TOKEN: check its value, or unset HF_TOKEN and save a valid token with tavix --set-hf-token.";
    }
    const std::string from = origins.token.empty() ? "" : " from " + origins.token;
    return fmt::format("{}{}: save a valid token with tavix --set-hf-token, or set HF_TOKEN.", tokenAdvice, from);
  }
  // Through a plain-http proxy a refusal may be the proxy's own (below).
  if (status == 403 && origins.proxyVariable.empty()) {
    const std::string page = repoPage.empty() ? "its page" : fmt::format("its page, {}", repoPage);
    // A password written into HF_ENDPOINT is never shown.
    return withoutURLUserInfo(
        fmt::format("{}: accept its conditions on {}, and use a read token of an account that has access.", gatedAdvice,
                    page),
        repoPage);
  }
  if (status == 404) {
    return std::string(repositoryAdvice) +
           " (owner/name); a private or gated repository needs a token with access to it.";
  }
  // Reached through a proxy by 403 and by codes such as 502.
  if (status >= 400 && !origins.proxyVariable.empty()) {
    return fmt::format(
        "{} {} names, {}, which may have given this answer itself. Check the proxy, or list the "
        "host in NO_PROXY to go direct.",
        proxyAnswerAdvice, origins.proxyVariable, quote(withoutUserInfo(origins.proxy, origins.proxy)));
  }
  return "";
}

std::string rateLimitHint(std::optional<std::chrono::seconds> wait, bool withToken) {
  // A wait of zero or less is shown as 1s, so the advice never says to retry in 0s.
  const std::string when = wait ? fmt::format("Try again in {}s.", std::max<std::int64_t>(wait->count(), 1))
                                : std::string("Try again in a few minutes.");
  if (withToken) return fmt::format("{} (more with a token, which this run sent). {}", rateLimitAdvice, when);
  return fmt::format("{}; a token raises the limit: set HF_TOKEN, or save one with tavix --set-hf-token. {}",
                     rateLimitAdvice, when);
}

std::string tokenSourceHint() {
  return "A token comes from HF_TOKEN, or from the token file that tavix --set-hf-token saves; create one "
         "on the hub's token settings page, https://huggingface.co/settings/tokens (a read token is enough).";
}

std::string keptShardsHint(std::string_view folder) {
  return fmt::format(
      "The shards are kept in {}: once the merge tool works, run tavix again and it merges them without "
      "fetching them again.",
      quote(folder));
}

std::string unreachableHint(std::string_view url, bool resolve, std::string_view endpoint) {
  const auto parsed = parseURL(std::string(url));
  // A URL that can't be parsed still gets a readable name: its origin stands in for the host.
  const std::string host = parsed ? parsed->host : std::string(originOf(url));
  const std::string what = resolve ? fmt::format("{}{} does not resolve.", resolveAdvice, host)
                                   : fmt::format("{}{}.", connectAdvice, originOf(url));
  const auto hub = parseURL(std::string(endpoint));
  std::string hint;
  // HF_ENDPOINT is blamed only when the failing URL is on its host; ports and schemes are not
  // compared. A URL on another host gets the general network advice.
  if (!endpoint.empty() && hub && parsed && hub->host == parsed->host) {
    hint = fmt::format(
        "{} The hub's address comes from HF_ENDPOINT ({}): check it, or unset HF_ENDPOINT to use "
        "https://huggingface.co.",
        what, quote(endpoint));
  } else {
    // An unparsed URL counts as https, so the advice then names HTTPS_PROXY.
    const bool https = !parsed || parsed->scheme == "https";
    hint = fmt::format("{} Check the network connection{}; behind a proxy, set {}.", what,
                       resolve ? " and its DNS" : "", https ? "HTTPS_PROXY" : "HTTP_PROXY");
  }
  // A password written into the address is never shown.
  return withoutURLUserInfo(withoutURLUserInfo(hint, url), endpoint);
}

std::string caFileHint(std::string_view variable, std::string_view path) {
  return fmt::format("{}{} ({}) holds no certificate: point {} at a PEM file of trusted certificates, or unset it.",
                     caFileAdvice, variable, quote(path), variable);
}

// Only text after the last line break can be advice. "Not found\nCheck the repository ID" gives
// "Not found" and the advice, dropping the break; a message without a break, or with an unknown
// last line, comes back whole with an empty second part.
std::pair<std::string, std::string> splitAdvice(std::string_view message) {
  const auto lineBreak = message.rfind('\n');
  if (lineBreak != std::string_view::npos) {
    const std::string_view advice = message.substr(lineBreak + 1);
    for (std::string_view beginning : adviceBeginnings) {
      if (advice.starts_with(beginning)) return {std::string(message.substr(0, lineBreak)), std::string(advice)};
    }
  }
  return {std::string(message), ""};
}

// Splits before escaping and then puts the break back, so the separating line feed itself never
// passes through escapeControls. Both parts are still escaped.
std::string escapeKeepingAdvice(std::string_view message) {
  auto [text, advice] = splitAdvice(message);
  if (advice.empty()) return escapeControls(text);
  return escapeControls(text) + "\n" + escapeControls(advice);
}

}  // namespace tavix::hub
