// HttpClient on libcurl's multi interface: the state of each transfer,
// libcurl's callbacks and the loop that drives them. Redirects are followed
// here rather than by libcurl, because the bearer header must survive a hop to
// a subdomain (libcurl keeps it only for the very same host) and must stay
// dropped once a hop has left the host; the rule itself is keepsAuthorization
// in hub/url.h.
#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "common/version.h"
#include "hub/environment.h"
#include "hub/hints.h"
#include "hub/hub.h"
#include "hub/status_text.h"
#include "hub/url.h"

namespace tavix::hub {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int maxRedirects = 10;
constexpr long bufferSize = 64 * 1024;
constexpr auto pollInterval = milliseconds(100);
// Streams of one host share this many HTTP/2 connections; more only cost
// handshakes (and CONNECT tunnels through a proxy).
constexpr long maxHostConnectionsHttp2 = 4;

// Exchanges in flight at once: half the descriptors the process may open (at
// least 256 when the limit leaves room for the rest of the program), so a
// large repository never runs out of them and loses requests silently.
long inFlightLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const long soft = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  return std::max({soft / 2, std::min(256L, soft - 64), 1L});
}

// A failure of this machine rather than of the network: no descriptor or no
// memory to open a connection with.
bool localFailure(CURL* easy, CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY) return true;
  long osErrno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) return false;
  return osErrno == EMFILE || osErrno == ENFILE || osErrno == ENOMEM || osErrno == ENOBUFS;
}

// The failure of an exchange that ran out of memory on this machine. Short
// enough to need no allocation of its own.
HttpError outOfMemory() { return HttpError{FailureKind::Local, "out of memory"}; }

// A redirect's own body is a line of text or a small page.
constexpr std::size_t maxRedirectBody = 1u << 20;

// "30s", or "400ms" for a limit that is not whole seconds.
std::string durationText(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string methodName(Method m) { return m == Method::Head ? "Head" : "Get"; }

// One exchange, across all the hops of its redirects.
struct Transfer {
  const Request* request = nullptr;
  BodySink* sink = nullptr;
  const ClientLimits* limits = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  std::string url;
  ParsedURL hop;                     // scheme and host of the current hop
  std::string proxy, proxyVariable;  // of this hop; empty when it goes direct
  bool sendAuth = true;
  int redirects = 0;
  Clock::time_point start, hopStart, lastByte;

  // The response being read on this hop.
  bool statusSeen = false;
  long status = 0;
  std::string reason;
  Headers headers;
  bool headComplete = false;
  bool following = false;  // a redirect we will follow: its body is dropped

  std::vector<Headers> chain;
  std::vector<std::string> chainHosts;
  std::string body;
  std::size_t redirectBody = 0;  // bytes of the followed redirect's own body
  ResponseHead head;
  std::optional<HttpError> failure;
  bool inMulti = false;        // added to the multi handle and not yet finished
  bool ownConnection = false;  // never shares its connection with another exchange
  bool outOfMemory = false;    // a callback ran out of memory: the hop ended there

  ~Transfer() {
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }

  HttpError error(FailureKind kind, const std::string& what) const {
    // A password written into the address is never shown.
    return HttpError{kind,
                     withoutURLUserInfo(fmt::format("{} \"{}\": {}", methodName(request->method), url, what), url)};
  }
};

// The final response as callers see it: status text with a reason phrase
// filled in when the server sent none, headers, and the chain of every hop.
ResponseHead buildHead(const Transfer& t) {
  ResponseHead head;
  head.status = t.status;
  // The reason phrase is the server's text and reaches the terminal in messages.
  std::string reason = t.reason.empty() ? std::string(reasonPhrase(t.status)) : escapeControls(t.reason);
  head.statusText = reason.empty() ? std::to_string(t.status) : fmt::format("{} {}", t.status, reason);
  head.headers = t.headers;
  head.chain = t.chain;
  head.chain.push_back(t.headers);
  head.chainHosts = t.chainHosts;
  head.chainHosts.push_back(t.hop.host);
  head.url = t.url;
  head.authorizationDropped = !t.sendAuth;
  // A body that libcurl decoded no longer has the announced length.
  if (t.request->method == Method::Get) {
    auto encoding = headerValue(t.headers, "Content-Encoding");
    if (encoding && !encoding->empty() && lowerASCII(*encoding) != "identity") {
      std::erase_if(head.headers, [](const auto& h) {
        std::string key = lowerASCII(h.first);
        return key == "content-length" || key == "content-encoding";
      });
    }
  }
  return head;
}

std::string trimHeader(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// libcurl's callbacks are C code: no exception may pass through them. One
// thrown inside (no memory for a header's text, or for a receiver's
// bookkeeping) ends the hop instead, as a failure of this machine.
template <typename Result, typename Body>
Result guarded(Transfer& t, Result abort, Body&& body) {
  try {
    return body();
  } catch (...) {
    t.outOfMemory = true;
    return abort;
  }
}

// libcurl's header callback, one line at a time. Returns the line's length,
// or 0 to abort the hop when the sink refuses the head (t.failure is set).
size_t headerLine(Transfer& t, char* data, size_t n) {
  t.lastByte = Clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    t.statusSeen = true;
    t.headers.clear();
    t.headComplete = false;
    t.following = false;
    std::string text = trimHeader(line);
    auto sp = text.find(' ');
    t.status = 0;
    t.reason.clear();
    if (sp != std::string::npos) {
      auto sp2 = text.find(' ', sp + 1);
      t.status = std::strtol(text.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1).c_str(),
                             nullptr, 10);
      if (sp2 != std::string::npos) t.reason = trimHeader(text.substr(sp2 + 1));
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 100 && t.status < 200) return n;  // interim answer; the real one follows
    t.headComplete = true;
    if (t.status == 407 && !t.proxy.empty()) {
      // The proxy's own refusal is no answer of the hub's: say who refused.
      t.failure = t.error(FailureKind::Transport, fmt::format("the proxy answered {}\n{}", buildHead(t).statusText,
                                                              proxyHint(t.proxyVariable, t.proxy)));
      return 0;
    }
    auto location = headerValue(t.headers, "Location");
    t.following = isRedirect(t.status) && location && !location->empty();
    if (!t.following && t.sink) {
      t.head = buildHead(t);
      if (!t.sink->onHead(t.head)) {
        t.failure = t.error(FailureKind::Aborted, "aborted by the receiver");
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t') {
    t.headers.emplace_back(std::string(line.substr(0, colon)), trimHeader(line.substr(colon + 1)));
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, size_t{0}, [&] { return headerLine(t, data, size * count); });
}

// libcurl's write callback: body bytes, dropped for a redirect we follow.
// Returns their length, or 0 to abort when the sink refuses (t.failure is set).
size_t bodyBytes(Transfer& t, char* data, size_t n) {
  t.lastByte = Clock::now();
  if (t.following) {
    // Read only so the connection can serve the next hop; a redirect whose
    // body does not end would otherwise be read for ever.
    t.redirectBody += n;
    if (t.redirectBody > maxRedirectBody) {
      t.failure =
          t.error(FailureKind::Transport, fmt::format("redirect answer larger than {} MiB", maxRedirectBody >> 20));
      return 0;
    }
    return n;
  }
  if (t.sink) {
    if (!t.sink->onData(data, n)) {
      t.failure = t.error(FailureKind::Aborted, "aborted by the receiver");
      return 0;
    }
    return n;
  }
  // Decoding happens before this call, so a small compressed answer could
  // otherwise grow without bound in memory.
  if (t.limits->maxCollectedBody > 0 && t.body.size() + n > t.limits->maxCollectedBody) {
    t.failure =
        t.error(FailureKind::Transport, fmt::format("answer larger than {} MiB", t.limits->maxCollectedBody >> 20));
    return 0;
  }
  t.body.append(data, n);
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, size_t{0}, [&] { return bodyBytes(t, data, size * count); });
}

// Runs often during every transfer (and at least every poll interval); it
// enforces the limits that libcurl has no exact option for. Returns non-zero
// to abort the hop once one ran out, with t.failure set to a Timeout. Whether
// the receiver wants to go on is asked once per wake of the transfer loop,
// not here for every chunk.
int checkLimits(Transfer& t) {
  const auto now = Clock::now();
  const ClientLimits& limits = *t.limits;
  if (limits.stall.count() > 0 && now - t.lastByte > limits.stall) {
    t.failure = t.error(FailureKind::Timeout, fmt::format("no data received for {}", durationText(limits.stall)));
    return 1;
  }
  if (limits.responseHeaders.count() > 0 && !t.statusSeen) {
    curl_off_t sentAt = 0;  // microseconds from the hop's start to the request being sent
    if (curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt) == CURLE_OK && sentAt > 0 &&
        now - (t.hopStart + std::chrono::microseconds(sentAt)) > limits.responseHeaders) {
      t.failure = t.error(FailureKind::Timeout, fmt::format("timeout awaiting response headers after {}",
                                                            durationText(limits.responseHeaders)));
      return 1;
    }
  }
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, 1, [&] { return checkLimits(t); });
}

// A second line for the failures a person can fix in the environment: an
// untrusted certificate, a CA file that holds none, a proxy that could not be
// reached or refused the tunnel, a host that does not resolve or answer.
// Empty for every other failure.
std::string adviceFor(const Transfer& t, CURLcode code, const NetworkEnvironment& env) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) return "\n" + certificateHint();
  if (code == CURLE_SSL_CACERT_BADFILE && !env.caVariable.empty())
    return "\n" + caFileHint(env.caVariable, env.caBundle);
  if (t.proxy.empty()) {
    if (code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_CONNECT) return "";
    return "\n" + unreachableHint(t.url, code == CURLE_COULDNT_RESOLVE_HOST, env.endpoint);
  }
  long connectCode = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY ||
      connectCode >= 300) {
    return "\n" + proxyHint(t.proxyVariable, t.proxy);
  }
  return "";
}

// Which connections the exchanges of a multi handle may share.
enum class Pool {
  Separate,  // a connection per exchange, reused by later exchanges
  Shared,    // HTTP/2 streams multiplexed on a few connections per host
  Loop,      // a file's pieces: a connection per exchange, never multiplexed
};

class CurlLoop;

class CurlClient final : public HttpClient {
  friend class CurlLoop;

 public:
  CurlClient(const ClientLimits& limits, const NetworkEnvironment& network) : limits_(limits), env_(network) {}

  ~CurlClient() override {
    for (auto& idle : idle_)
      for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  std::unique_ptr<TransferLoop> transferLoop() override;

  HttpResult<Response> fetch(const Request& request) override { return std::move(fetchAll({request}).front()); }

  std::vector<HttpResult<Response>> fetchAll(const std::vector<Request>& requests) override {
    std::vector<std::unique_ptr<Transfer>> transfers;
    try {
      for (const auto& r : requests) transfers.push_back(newTransfer(r, nullptr));
      run(transfers);
    } catch (const std::exception&) {
      return std::vector<HttpResult<Response>>(requests.size(), HttpResult<Response>(outOfMemory()));
    }
    std::vector<HttpResult<Response>> out;
    for (auto& t : transfers) {
      if (t->failure)
        out.emplace_back(*t->failure);
      else
        out.emplace_back(Response{std::move(t->head), std::move(t->body)});
    }
    return out;
  }

  HttpResult<ResponseHead> stream(const Request& request, BodySink& sink) override {
    std::vector<std::unique_ptr<Transfer>> transfers;
    try {
      transfers.push_back(newTransfer(request, &sink));
      run(transfers);
    } catch (const std::exception&) {
      return outOfMemory();
    }
    Transfer& t = *transfers.front();
    if (t.failure) return *t.failure;
    return std::move(t.head);
  }

 private:
  std::unique_ptr<Transfer> newTransfer(const Request& request, BodySink* sink) {
    auto t = std::make_unique<Transfer>();
    t->request = &request;
    t->sink = sink;
    t->limits = &limits_;
    t->url = request.url;
    t->start = Clock::now();
    return t;
  }

  // Prepares the next hop of a transfer. False when it failed before sending,
  // with t.failure set: BadRequest for a URL that does not prepare or parse,
  // Timeout when the overall limit ran out during earlier hops.
  bool startHop(Transfer& t) {
    auto prepared = prepareURL(t.url);
    if (!prepared) {
      t.failure = t.error(FailureKind::BadRequest, prepared.error().message);
      return false;
    }
    const std::string& url = *prepared;
    auto parsed = parseURL(url);
    if (!parsed) {
      t.failure = t.error(FailureKind::BadRequest, "invalid URL");
      return false;
    }
    // Once a hop has dropped the bearer header it stays dropped, even when a
    // later hop returns to the first host.
    if (t.redirects > 0 && !keepsAuthorization(t.hop, *parsed)) t.sendAuth = false;
    t.hop = *parsed;
    t.hopStart = t.lastByte = Clock::now();
    t.statusSeen = t.headComplete = t.following = false;
    t.status = 0;
    t.reason.clear();
    t.headers.clear();
    t.body.clear();
    t.redirectBody = 0;

    if (!t.easy)
      t.easy = curl_easy_init();
    else
      curl_easy_reset(t.easy);
    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    t.errorBuffer[0] = '\0';
    if (t.request->method == Method::Head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    }
    for (const auto& [name, value] : t.request->headers) {
      if (!t.sendAuth && lowerASCII(name) == "authorization") continue;
      t.headerList = curl_slist_append(t.headerList, fmt::format("{}: {}", name, value).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, limits_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Over TLS, wait for the first connection's protocol answer so that
    // simultaneous requests share one HTTP/2 connection instead of opening
    // hundreds. Plain http is never multiplexed, and waiting would serialise.
    if (limits_.http2 && parsed->scheme == "https" && !t.ownConnection) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, bufferSize);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    if (limits_.connect.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    if (limits_.overall.count() > 0) {
      auto left = limits_.overall - std::chrono::duration_cast<milliseconds>(Clock::now() - t.start);
      if (left.count() <= 0) {
        t.failure =
            t.error(FailureKind::Timeout, fmt::format("request timed out after {}", durationText(limits_.overall)));
        return false;
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // Proxies come only from the environment, chosen here so that both letter
    // cases work and ALL_PROXY, which the hub's ecosystem ignores, stays unused.
    const std::string& proxy = parsed->scheme == "https" ? env_.httpsProxy : env_.httpProxy;
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, env_.noProxy.c_str());
    auto [through, variable] = proxyFor(env_, parsed->scheme, parsed->host);
    t.proxy = std::move(through);
    t.proxyVariable = std::move(variable);
    if (!env_.caBundle.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, env_.caBundle.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    return true;
  }

  // Handles the end of a hop; true when another hop was started. False when
  // the transfer is over, successfully or with t.failure set.
  bool finishHop(Transfer& t, CURLcode code) {
    if (t.outOfMemory) t.failure = outOfMemory();
    if (t.failure) return false;
    if (code != CURLE_OK) {
      std::string detail = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(code);
      // libcurl quotes a proxy address it cannot use, password and all.
      detail = withoutUserInfo(withoutUserInfo(detail, env_.httpsProxy), env_.httpProxy);
      FailureKind kind = FailureKind::Transport;
      if (code == CURLE_OPERATION_TIMEDOUT) kind = FailureKind::Timeout;
      // startHop let only http and https through, so an unsupported protocol
      // at this point is a malformed answer (HTTP/0.9, a garbage status
      // line): a transport failure worth retrying.
      if (code == CURLE_URL_MALFORMAT) kind = FailureKind::BadRequest;
      if (localFailure(t.easy, code)) kind = FailureKind::Local;
      t.failure = t.error(kind, detail + adviceFor(t, code, env_));
      return false;
    }
    noteProtocol(t);
    if (!t.following) {
      if (!t.sink) t.head = buildHead(t);
      return false;
    }
    auto next = resolveLocation(t.url, *headerValue(t.headers, "Location"));
    if (!next) {
      t.failure = t.error(FailureKind::Transport, "failed to parse Location header");
      return false;
    }
    if (t.redirects >= maxRedirects) {
      t.failure = t.error(FailureKind::TooManyRedirects, fmt::format("stopped after {} redirects", maxRedirects));
      return false;
    }
    ++t.redirects;
    t.chain.push_back(t.headers);
    t.chainHosts.push_back(t.hop.host);
    t.url = *next;
    return startHop(t);
  }

  // Remembers whether a host answered over HTTP/2, which decides how many
  // connections later exchanges with it may share.
  void noteProtocol(const Transfer& t) {
    long version = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0) return;
    std::lock_guard lock(poolMutex_);
    http2Hosts_[t.hop.host] = version >= CURL_HTTP_VERSION_2_0;
  }

  // True when every request goes over TLS to a host known to speak HTTP/2
  // (or there are too few to matter, such as the listing that comes first):
  // then all of them multiplex on a few connections per host, which later
  // exchanges reuse. Anything else (plain http, many requests to a host not
  // yet seen) gets a connection per exchange.
  bool multiplexed(const std::vector<std::unique_ptr<Transfer>>& transfers) {
    if (!limits_.http2) return false;
    const bool few = transfers.size() <= static_cast<std::size_t>(maxHostConnectionsHttp2);
    std::lock_guard lock(poolMutex_);
    for (const auto& t : transfers) {
      auto parsed = parseURL(t->url);
      if (!parsed || parsed->scheme != "https") return false;
      auto known = http2Hosts_.find(parsed->host);
      if (!few && (known == http2Hosts_.end() || !known->second)) return false;
    }
    return true;
  }

  CURLM* acquireMulti(Pool pool) {
    {
      std::lock_guard lock(poolMutex_);
      auto& idle = idle_[static_cast<int>(pool)];
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    // Short of memory libcurl gives no handle; one without would fail every
    // call at once, for ever.
    if (m == nullptr) throw std::bad_alloc();
    // The pieces of a file go over connections of their own: one TCP window
    // and a CDN's per-connection limit each, which multiplexing would undo.
    curl_multi_setopt(m, CURLMOPT_PIPELINING, pool == Pool::Loop ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
    // By default the cache shrinks with the number of transfers still running,
    // closing the connections of the digest lookups just before the size
    // probes would have reused them. Its size and the total stay within the
    // descriptors the process may open.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, inFlight_);
    curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, inFlight_);
    if (pool == Pool::Shared) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnectionsHttp2);
    return m;
  }

  void releaseMulti(CURLM* m, Pool pool) {
    std::lock_guard lock(poolMutex_);
    idle_[static_cast<int>(pool)].push_back(m);
  }

  // Drives every transfer to its end on this thread. Each multi handle keeps
  // its connections when returned to the pool, so later calls reuse them. At
  // most inFlight_ exchanges are started at once; the rest wait their turn
  // here, so their time limits start only when they do.
  void run(std::vector<std::unique_ptr<Transfer>>& transfers) {
    const Pool shared = multiplexed(transfers) ? Pool::Shared : Pool::Separate;
    CURLM* multi = acquireMulti(shared);
    std::size_t next = 0;
    long active = 0;
    auto startMore = [&] {
      while (active < inFlight_ && next < transfers.size()) {
        Transfer& t = *transfers[next++];
        t.start = Clock::now();
        if (startHop(t)) {
          curl_multi_add_handle(multi, t.easy);
          t.inMulti = true;
          ++active;
        }
      }
    };
    // libcurl itself failed (out of memory, most likely): its transfers would
    // never move again, so every exchange ends here with that reason.
    auto failAll = [&](CURLMcode code) {
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        Transfer& t = *transfers[i];
        if (i < next && !t.inMulti) continue;  // it ended already, with its own answer or failure
        if (!t.failure) {
          t.failure =
              code == CURLM_OUT_OF_MEMORY ? outOfMemory() : t.error(FailureKind::Local, curl_multi_strerror(code));
        }
        if (t.inMulti) curl_multi_remove_handle(multi, t.easy);
        t.inMulti = false;
      }
      next = transfers.size();
      active = 0;
    };
    try {
      startMore();
      while (active > 0) {
        int running = 0;
        if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
          failAll(code);
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg != CURLMSG_DONE) continue;
          CURL* easy = msg->easy_handle;
          CURLcode code = msg->data.result;
          Transfer* t = nullptr;
          curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
          curl_multi_remove_handle(multi, easy);
          if (finishHop(*t, code)) {
            curl_multi_add_handle(multi, t->easy);
          } else {
            t->inMulti = false;
            --active;
          }
        }
        startMore();
        if (active == 0) break;
        if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(pollInterval.count()), nullptr);
            code != CURLM_OK) {
          failAll(code);
          break;
        }
        // Every receiver is asked here whether it wants to go on: at every
        // wake, so at least every poll interval, and as often as data comes.
        for (std::size_t i = 0; i < next; ++i) {
          Transfer& t = *transfers[i];
          if (!t.inMulti || !t.sink || t.sink->keepGoing()) continue;
          if (!t.failure) t.failure = t.error(FailureKind::Aborted, "aborted by the receiver");
          curl_multi_remove_handle(multi, t.easy);
          t.inMulti = false;
          --active;
        }
      }
    } catch (...) {
      // Out of memory in the middle: every exchange ends here, and the
      // multi handle goes back to the pool without them.
      for (auto& t : transfers)
        if (t->inMulti) curl_multi_remove_handle(multi, t->easy);
      releaseMulti(multi, shared);
      throw;
    }
    releaseMulti(multi, shared);
  }

  ClientLimits limits_;
  NetworkEnvironment env_;
  const std::string userAgent_ = fmt::format("{}/{}", programName, programVersion);
  const long inFlight_ = inFlightLimit();
  std::mutex poolMutex_;
  std::vector<CURLM*> idle_[3];  // by Pool
  std::map<std::string, bool> http2Hosts_;
};

// The exchanges of one file on one multi handle, driven by the caller's loop.
class CurlLoop final : public TransferLoop {
 public:
  explicit CurlLoop(CurlClient& client) : client_(client), multi_(client.acquireMulti(Pool::Loop)) {}

  ~CurlLoop() override {
    for (auto& [id, entry] : entries_)
      if (entry.transfer->inMulti) curl_multi_remove_handle(multi_, entry.transfer->easy);
    entries_.clear();
    // The multi handle keeps the connections for the next file.
    client_.releaseMulti(multi_, Pool::Loop);
  }

  HttpResult<int> add(const Request& request, BodySink& sink) override {
    const int id = nextId_;
    auto at = entries_.end();
    try {
      at = entries_.try_emplace(id).first;
      Entry& entry = at->second;
      entry.request = request;
      entry.transfer = client_.newTransfer(entry.request, &sink);
      Transfer& t = *entry.transfer;
      t.ownConnection = true;
      if (client_.startHop(t)) {
        if (CURLMcode code = curl_multi_add_handle(multi_, t.easy); code != CURLM_OK) {
          entries_.erase(at);
          return code == CURLM_OUT_OF_MEMORY ? outOfMemory() : HttpError{FailureKind::Local, curl_multi_strerror(code)};
        }
        t.inMulti = true;
      }
      // Otherwise it failed before sending: the next wait() reports it.
    } catch (const std::bad_alloc&) {
      // Short of memory part-way: no entry stays behind half made (one
      // without its transfer, or one that wait() would report as answered).
      if (at != entries_.end()) entries_.erase(at);
      return outOfMemory();
    }
    ++nextId_;
    return id;
  }

  void remove(int id) override {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.transfer->inMulti) curl_multi_remove_handle(multi_, it->second.transfer->easy);
    entries_.erase(it);
  }

  std::vector<Ended> wait(std::chrono::milliseconds timeout) override {
    std::vector<Ended> ended;
    ended.reserve(entries_.size());
    bool running = false;
    for (auto& [id, entry] : entries_) running = running || entry.transfer->inMulti;
    if (running) {
      CURLMcode code = CURLM_OK;
      // Nothing waits when an exchange has ended already.
      const bool endedBefore = running && std::any_of(entries_.begin(), entries_.end(),
                                                      [](const auto& e) { return !e.second.transfer->inMulti; });
      int still = 0;
      code = curl_multi_poll(multi_, nullptr, 0, endedBefore ? 0 : static_cast<int>(timeout.count()), nullptr);
      if (code == CURLM_OK) code = curl_multi_perform(multi_, &still);
      if (code != CURLM_OK) {
        // libcurl itself failed: its exchanges would never move again.
        for (auto& [id, entry] : entries_) {
          Transfer& t = *entry.transfer;
          if (!t.inMulti) continue;
          if (!t.failure)
            t.failure =
                code == CURLM_OUT_OF_MEMORY ? outOfMemory() : t.error(FailureKind::Local, curl_multi_strerror(code));
          curl_multi_remove_handle(multi_, t.easy);
          t.inMulti = false;
        }
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        curl_multi_remove_handle(multi_, easy);
        t->inMulti = false;
        // A redirect followed: the same exchange goes on with its next hop.
        try {
          if (client_.finishHop(*t, result)) {
            if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
              t->inMulti = true;
            } else {
              t->failure = outOfMemory();
            }
          }
        } catch (const std::bad_alloc&) {
          // Only this exchange ends, and as what it is: never as answered.
          t->failure = outOfMemory();
        }
      }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      Transfer& t = *it->second.transfer;
      if (t.inMulti) {
        ++it;
        continue;
      }
      if (t.failure) {
        ended.push_back({it->first, *t.failure});
      } else {
        ended.push_back({it->first, std::move(t.head)});
      }
      it = entries_.erase(it);
    }
    return ended;
  }

 private:
  struct Entry {
    Request request;
    std::unique_ptr<Transfer> transfer;
  };
  CurlClient& client_;
  CURLM* multi_;
  std::map<int, Entry> entries_;
  int nextId_ = 0;
};

std::unique_ptr<TransferLoop> CurlClient::transferLoop() { return std::make_unique<CurlLoop>(*this); }

}  // namespace

std::unique_ptr<HttpClient> makeClient(const ClientLimits& limits, const NetworkEnvironment& network) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  return std::make_unique<CurlClient>(limits, network);
}

}  // namespace tavix::hub
