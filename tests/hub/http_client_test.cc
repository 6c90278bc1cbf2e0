#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "hub/hub.h"
#include "hub/test_env.h"
#include "support/failing_alloc.h"
#include "support/fake_hub.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/sanitizers.h"

namespace tavix::hub {
namespace {

using namespace std::chrono_literals;
using testing::environmentOf;
using testing::FakeHub;
using testing::FakeHubOptions;
using testing::Fault;

const std::string repo = "o/m";

std::unique_ptr<HttpClient> cleanClient(ClientLimits limits = {}) { return makeClient(limits); }

Request get(std::string url, Headers headers = {}) { return Request{Method::Get, std::move(url), std::move(headers)}; }
Request head(std::string url, Headers headers = {}) {
  return Request{Method::Head, std::move(url), std::move(headers)};
}

TEST(HubClient, AuthorizationOnlyWithAToken) {
  FakeHub hub;
  hub.addFile(repo, "a.gguf", "abc");
  auto client = cleanClient();
  const std::string url = hub.baseURL() + FakeHub::resolvePath(repo, "a.gguf");

  ASSERT_TRUE(client->fetch(get(url, authHeaders(""))));
  ASSERT_TRUE(client->fetch(head(url, authHeaders("tok"))));
  auto log = hub.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].headerCount("Authorization"), 0);
  EXPECT_EQ(log[1].headerCount("Authorization"), 1);
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(log[1].method, "HEAD");
  for (const auto& r : log) EXPECT_EQ(r.header("User-Agent"), "tavix/v2.3");
  // Only a GET asks for compression: a size probe must see the file's own length.
  EXPECT_NE(log[0].header("Accept-Encoding"), "");
  EXPECT_EQ(log[1].headerCount("Accept-Encoding"), 0);
}

TEST(HubClient, CompressedAnswersAreDecoded) {
  FakeHub hub;
  std::string listing = "{\"siblings\":[";
  for (int i = 0; i < 200; ++i) listing += "{\"rfilename\":\"model-" + std::to_string(i) + ".gguf\"},";
  listing += "{}]}";
  hub.setListingBody(repo, listing);
  auto client = cleanClient();
  auto r = client->fetch(get(hub.baseURL() + FakeHub::listingPath(repo)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, listing);
  EXPECT_TRUE(headerValue(r->head.chain.back(), "Content-Encoding").has_value());
  // The announced length was that of the compressed bytes.
  EXPECT_FALSE(headerValue(r->head.headers, "Content-Length").has_value());
  EXPECT_FALSE(headerValue(r->head.headers, "Content-Encoding").has_value());
}

TEST(HubClient, AuthorizationFollowsToASubdomainOnly) {
  // localhost -> cdn.localhost on the same port keeps the token: a subdomain
  // of the same host (both names reach the one server).
  FakeHub origin({.urlHost = "localhost"});
  origin.addFile(repo, "a.gguf", "abc");
  const std::string cdnURL =
      "http://cdn.localhost:" + std::to_string(origin.port()) + FakeHub::resolvePath(repo, "a.gguf");
  origin.addFault("/start", {.redirectTo = cdnURL});
  auto client = cleanClient();
  auto r = client->fetch(get(origin.baseURL() + "/start", authHeaders("tok")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "abc");
  auto atCdn = origin.requestsTo(FakeHub::resolvePath(repo, "a.gguf"));
  ASSERT_EQ(atCdn.size(), 1u);
  EXPECT_EQ(atCdn[0].header("Host"), "cdn.localhost:" + std::to_string(origin.port()));
  EXPECT_EQ(atCdn[0].header("Authorization"), "Bearer tok");
  ASSERT_EQ(r->head.chain.size(), 2u);
  EXPECT_EQ(headerValue(r->head.chain[0], "Location"), cdnURL);
}

TEST(HubClient, AuthorizationDroppedOnAnotherHostAndNeverRestored) {
  FakeHub home;                              // 127.0.0.1
  FakeHub other({.bindHost = "127.0.0.2"});  // a different host
  home.addFile(repo, "a.gguf", "abc");
  home.addFault("/start", {.redirectTo = other.baseURL() + "/hop"});
  other.addFault("/hop", {.redirectTo = home.baseURL() + FakeHub::resolvePath(repo, "a.gguf")});
  auto client = cleanClient();
  auto r = client->fetch(get(home.baseURL() + "/start", authHeaders("tok")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(home.requestsTo("/start").at(0).headerCount("Authorization"), 1);
  EXPECT_EQ(other.requestsTo("/hop").at(0).headerCount("Authorization"), 0);
  EXPECT_EQ(home.requestsTo(FakeHub::resolvePath(repo, "a.gguf")).at(0).headerCount("Authorization"), 0);
  EXPECT_EQ(r->head.chain.size(), 3u);
}

TEST(HubClient, RedirectsKeepTheMethodAndStopAfterTen) {
  FakeHub hub;
  hub.addFile(repo, "a.gguf", "abcdef");
  hub.addFault("/see-other",
               {.redirectTo = hub.baseURL() + FakeHub::resolvePath(repo, "a.gguf"), .redirectStatus = 303});
  auto client = cleanClient();
  auto r = client->fetch(head(hub.baseURL() + "/see-other"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(hub.requestsTo(FakeHub::resolvePath(repo, "a.gguf")).at(0).method, "HEAD");
  EXPECT_EQ(headerValue(r->head.headers, "Content-Length"), "6");

  // Ten hops are followed; the eleventh redirect fails the exchange.
  for (int i = 0; i < 10; ++i) hub.addFault("/hop" + std::to_string(i), {.redirectTo = "/hop" + std::to_string(i + 1)});
  hub.addFault("/hop10", {.redirectTo = FakeHub::resolvePath(repo, "a.gguf")});
  hub.addFault("/hop11", {.redirectTo = "/hop0"});
  auto ten = client->fetch(get(hub.baseURL() + "/hop1"));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "abcdef");
  auto eleven = client->fetch(get(hub.baseURL() + "/hop0"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, FailureKind::TooManyRedirects);
}

TEST(HubClient, StatusTextAndBadURLs) {
  FakeHub hub;
  hub.addFile(repo, "a b.gguf", "spaced");
  auto client = cleanClient();
  auto missing = client->fetch(get(hub.baseURL() + "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->head.statusText, "404 Not Found");

  // A space is escaped on the wire; a broken escape fails before sending.
  auto spaced = client->fetch(get(hub.baseURL() + FakeHub::resolvePath(repo, "a b.gguf")));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->body, "spaced");
  EXPECT_EQ(hub.requests().back().target, "/o/m/resolve/main/a%20b.gguf");
  for (std::string bad :
       {hub.baseURL() + "/x%zz", hub.baseURL() + "/x%4", std::string("no scheme/at/all"), hub.baseURL() + "/a\nb"}) {
    auto r = client->fetch(get(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, FailureKind::BadRequest) << bad;
  }
  EXPECT_EQ(hub.requests().size(), 2u);

  auto refused = client->fetch(get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Transport);
  // A password written into the address never shows in the message.
  auto withPassword = client->fetch(get("http://me:secret-pw@127.0.0.1:1/x"));
  ASSERT_FALSE(withPassword);
  EXPECT_TRUE(withPassword.error().message.starts_with("Get \"http://***@127.0.0.1:1/x\": "))
      << withPassword.error().message;
}

// A one-shot server that answers with a status line without a reason
// phrase, as HTTP/2 does.
TEST(HubClient, ReasonPhraseFilledInWhenTheServerSendsNone) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  std::thread server([listener] {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 404\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  auto client = cleanClient();
  auto r = client->fetch(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x"));
  server.join();
  close(listener);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.statusText, "404 Not Found");
}

// Answers no library would send: a malformed one is a transport failure (so
// the download retries it), and a reason phrase reaches the caller with its
// control characters escaped.
TEST(HubClient, MalformedAnswersAreTransportFailuresAndReasonsAreEscaped) {
  struct Case {
    const char* what;
    std::string answer;
    std::string statusText;  // empty: the exchange fails as a transport failure
  };
  const Case cases[] = {
      {"letters for digits", "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"garbage status line", "garbage\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/0.9 body", "just some bytes", ""},
      {"control characters in the reason",
       "HTTP/1.1 404 \x1b]0;title\x07Gone\x1b[2J\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       R"(404 \x1b]0;title\aGone\x1b[2J)"},
  };
  for (const auto& c : cases) {
    testing::RawServer server(c.answer);
    auto client = cleanClient();
    auto r = client->fetch(get(server.url("/x")));
    if (c.statusText.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, FailureKind::Transport) << c.what << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(r->head.statusText, c.statusText) << c.what;
    }
  }
}

// A small compressed answer may inflate to gigabytes; what is collected in
// memory is counted after decoding.
TEST(HubClient, CollectedAnswersAreCappedAfterDecoding) {
  FakeHub hub;
  std::string listing = "{\"siblings\":[]}" + std::string(3 << 20, ' ');
  hub.setListingBody(repo, listing);
  const std::string url = hub.baseURL() + FakeHub::listingPath(repo);
  ClientLimits limits;
  limits.maxCollectedBody = 1 << 20;
  auto capped = cleanClient(limits)->fetch(get(url));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, FailureKind::Transport);
  EXPECT_EQ(capped.error().message, "Get \"" + url + "\": answer larger than 1 MiB");
  // The compressed bytes on the wire were far fewer than the cap.
  EXPECT_TRUE(hub.requests().at(0).header("Accept-Encoding").find("gzip") != std::string::npos);

  limits.maxCollectedBody = 4 << 20;
  auto whole = cleanClient(limits)->fetch(get(url));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body, listing);
}

TEST(HubClient, FetchAllRunsEveryRequestAtOnce) {
  FakeHub hub;
  const int n = 60;
  std::vector<Request> requests;
  for (int i = 0; i < n; ++i) {
    std::string path = "f" + std::to_string(i) + ".gguf";
    hub.addFile(repo, path, "x");
    requests.push_back(get(hub.baseURL() + FakeHub::metadataPath(repo, path)));
  }
  hub.holdMetadataUntil(n, 5s);
  auto client = cleanClient(apiLimits());
  auto results = client->fetchAll(requests);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message;
    EXPECT_EQ(results[i]->head.status, 200);
    EXPECT_NE(results[i]->body.find("\"f" + std::to_string(i) + ".gguf\""), std::string::npos);
  }
  EXPECT_EQ(hub.maxMetadataInFlight(), n);
}

class CollectingSink : public BodySink {
 public:
  explicit CollectingSink(std::size_t stopAfter = SIZE_MAX, bool refuseHead = false)
      : stopAfter_(stopAfter), refuseHead_(refuseHead) {}
  bool onHead(const ResponseHead& head) override {
    heads++;
    status = head.status;
    EXPECT_TRUE(data.empty());
    return !refuseHead_;
  }
  bool onData(const char* d, std::size_t n) override {
    largest = std::max(largest, n);
    data.append(d, n);
    return data.size() < stopAfter_;
  }
  std::string data;
  std::size_t largest = 0;
  int heads = 0;
  long status = 0;

 private:
  std::size_t stopAfter_;
  bool refuseHead_;
};

TEST(HubClient, StreamDeliversChunksAndStopsWhenTheSinkSaysSo) {
  FakeHub hub;
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  hub.addFile(repo, "big.gguf", big);
  hub.addFault("/redirect", {.redirectTo = FakeHub::resolvePath(repo, "big.gguf")});
  auto client = cleanClient(downloadLimits());

  CollectingSink all;
  auto r = client->stream(get(hub.baseURL() + "/redirect"), all);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(all.heads, 1);  // the redirect's own head and body never reach the sink
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.data == big);
  EXPECT_LE(all.largest, 65536u);
  EXPECT_EQ(r->chain.size(), 2u);

  CollectingSink stops(100000);
  auto stopped = client->stream(get(hub.baseURL() + FakeHub::resolvePath(repo, "big.gguf")), stops);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FailureKind::Aborted);

  CollectingSink refuses(SIZE_MAX, true);
  auto refused = client->stream(get(hub.baseURL() + FakeHub::resolvePath(repo, "big.gguf")), refuses);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Aborted);
  EXPECT_TRUE(refuses.data.empty());
}

// A receiver that runs out of memory in any of its calls ends that exchange
// as a local failure; nothing escapes into libcurl, and the client goes on.
TEST(HubClient, AReceiverOutOfMemoryEndsOnlyItsExchange) {
  FakeHub hub;
  const std::string repo = "owner/model";
  hub.addFile(repo, "big.gguf", std::string(1 << 20, 'b'));
  // Headers come late, so the loop wakes and asks the receiver before the
  // body is there: on a reused connection a fast answer could otherwise end
  // within one turn of the loop, without a wake.
  hub.addFault(FakeHub::resolvePath(repo, "big.gguf"), {.latency = std::chrono::milliseconds(300)});
  const std::string url = hub.baseURL() + FakeHub::resolvePath(repo, "big.gguf");
  auto client = cleanClient(downloadLimits());
  struct ThrowingSink : BodySink {
    int in = 0;  // 0: onHead, 1: onData, 2: keepGoing
    bool onHead(const ResponseHead&) override { return in == 0 ? throw std::bad_alloc() : true; }
    bool onData(const char*, std::size_t) override { return in == 1 ? throw std::bad_alloc() : true; }
    bool keepGoing() override { return in == 2 ? throw std::bad_alloc() : true; }
  };
  for (int in : {0, 1, 2}) {
    SCOPED_TRACE(in);
    ThrowingSink sink;
    sink.in = in;
    auto r = client->stream(get(url), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Local);
    EXPECT_NE(r.error().message.find("out of memory"), std::string::npos) << r.error().message;
    CollectingSink all;
    ASSERT_TRUE(client->stream(get(url), all));
    EXPECT_EQ(all.data.size(), std::size_t{1} << 20);
  }
}

// Drives a transfer loop until every exchange in ids has ended, or 20 s
// passed (then the test fails on what is missing); returns their results.
std::map<int, HttpResult<ResponseHead>> waitForAll(TransferLoop& loop, std::set<int> ids) {
  std::map<int, HttpResult<ResponseHead>> results;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !ids.empty() && std::chrono::steady_clock::now() < deadline;) {
    for (auto& ended : loop.wait(50ms)) {
      EXPECT_EQ(ids.erase(ended.id), 1u) << "exchange " << ended.id << " reported without being waited for";
      results.emplace(ended.id, std::move(ended.result));
    }
  }
  EXPECT_TRUE(ids.empty()) << ids.size() << " exchanges never ended";
  return results;
}

// Exchanges come and go while others run: a removed one is never reported
// and its receiver hears nothing more; the others are not disturbed.
TEST(TransferLoop, ExchangesAreAddedAndRemovedWhileOthersRun) {
  FakeHub hub;
  const std::string quick(200000, 'q');
  hub.addFile(repo, "quick.gguf", quick);
  hub.addFile(repo, "slow.gguf", std::string(100000, 's'));
  hub.addFault(FakeHub::resolvePath(repo, "slow.gguf"), {.trickle = 5ms});
  auto client = cleanClient(downloadLimits());
  auto loop = client->transferLoop();
  CollectingSink slow, first, second;
  auto slowId = loop->add(get(hub.baseURL() + FakeHub::resolvePath(repo, "slow.gguf")), slow);
  auto firstId = loop->add(get(hub.baseURL() + FakeHub::resolvePath(repo, "quick.gguf")), first);
  ASSERT_TRUE(slowId && firstId);
  auto results = waitForAll(*loop, {*firstId});
  ASSERT_TRUE(results.at(*firstId));
  EXPECT_TRUE(first.data == quick);

  // The slow one has bytes by the time another starts beside it.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       slow.data.empty() && std::chrono::steady_clock::now() < deadline;) {
    EXPECT_TRUE(loop->wait(50ms).empty());
  }
  auto secondId = loop->add(get(hub.baseURL() + FakeHub::resolvePath(repo, "quick.gguf")), second);
  ASSERT_TRUE(secondId);
  loop->remove(*slowId);
  const std::size_t heardBeforeRemoval = slow.data.size();
  results = waitForAll(*loop, {*secondId});
  ASSERT_TRUE(results.at(*secondId));
  EXPECT_TRUE(second.data == quick);
  EXPECT_EQ(slow.data.size(), heardBeforeRemoval);
  EXPECT_LT(heardBeforeRemoval, 100000u);
}

// Short of memory at any point of add(), the exchange is refused as a local
// failure and nothing half made stays behind: the exchanges that were added
// run to their end, and only they are reported.
TEST(TransferLoop, AnAddShortOfMemoryLeavesNothingBehind) {
  if (!testing::failingAllocationsAvailable()) GTEST_SKIP() << "the sanitizers' own operator new is in use";
  FakeHub hub;
  const std::string body(50000, 'b');
  hub.addFile(repo, "b.gguf", body);
  const Request request = get(hub.baseURL() + FakeHub::resolvePath(repo, "b.gguf"));
  auto client = cleanClient(downloadLimits());
  auto loop = client->transferLoop();
  std::vector<std::unique_ptr<CollectingSink>> sinks;
  std::set<int> added;
  int refused = 0;
  for (long n = 0;; ++n) {
    sinks.push_back(std::make_unique<CollectingSink>());
    HttpResult<int> id = HttpError{};
    bool failed = false;
    {
      testing::FailingAllocations budget(n);
      id = loop->add(request, *sinks.back());
      failed = testing::allocationFailed();
    }
    if (id) {
      added.insert(*id);
    } else {
      ++refused;
      EXPECT_EQ(id.error().kind, FailureKind::Local);
      EXPECT_EQ(id.error().message, "out of memory");
    }
    if (!failed) break;  // add() made every allocation it needed
  }
  EXPECT_GT(refused, 2);
  auto results = waitForAll(*loop, added);
  for (const auto& [id, result] : results) EXPECT_TRUE(result) << result.error().message;
  for (const auto& sink : sinks) EXPECT_TRUE(sink->data.empty() || sink->data == body);
}

// Short of memory inside wait(), at any allocation: wait() throws or the
// exchange ends (as answered, or as out of memory), and the loop can always
// be taken down.
TEST(TransferLoop, OutOfMemoryInsideAWait) {
  if (!testing::failingAllocationsAvailable()) GTEST_SKIP() << "the sanitizers' own operator new is in use";
  FakeHub hub;
  hub.addFile(repo, "b.gguf", std::string(50000, 'b'));
  hub.addFault("/redirect", {.redirectTo = FakeHub::resolvePath(repo, "b.gguf")});
  auto client = cleanClient(downloadLimits());
  for (long n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    auto loop = client->transferLoop();
    CollectingSink sink;
    auto id = loop->add(get(hub.baseURL() + "/redirect"), sink);
    ASSERT_TRUE(id);
    std::vector<TransferLoop::Ended> ended;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         ended.empty() && std::chrono::steady_clock::now() < deadline;) {
      try {
        testing::FailingAllocations budget(n);
        ended = loop->wait(50ms);
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    for (const auto& e : ended) {
      EXPECT_EQ(e.id, *id);
      if (!e.result) {
        EXPECT_EQ(e.result.error().kind, FailureKind::Local) << e.result.error().message;
      }
    }
  }
}

// A redirect's own body is dropped, but not read for ever: one that goes on
// ends the exchange, for a download as for a collected answer.
TEST(HubClient, ARedirectsOwnBodyIsBounded) {
  testing::RawServer server("HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 4194304\r\n\r\n" +
                            std::string(4 << 20, 'x'));
  auto client = cleanClient(downloadLimits());
  CollectingSink sink;
  auto streamed = client->stream(get(server.url("/x")), sink);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, "Get \"" + server.url("/x") + "\": redirect answer larger than 1 MiB");
  EXPECT_EQ(sink.heads, 0);
  auto fetched = cleanClient()->fetch(get(server.url("/x")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, FailureKind::Transport);
  EXPECT_EQ(server.connections(), 2);
}

TEST(HubClient, DroppedConnectionFailsTheTransfer) {
  FakeHub hub;
  hub.addFile(repo, "a.gguf", std::string(10000, 'a'));
  hub.addFault(FakeHub::resolvePath(repo, "a.gguf"), {.dropAfter = 5000});
  auto client = cleanClient(downloadLimits());
  CollectingSink sink;
  auto r = client->stream(get(hub.baseURL() + FakeHub::resolvePath(repo, "a.gguf")), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Transport);
  EXPECT_EQ(sink.data.size(), 5000u);
}

// The time limits, each shortened: what fails and what must not.
TEST(HubClient, StallGuardFailsSilenceButNotASlowTrickle) {
  FakeHub hub;
  constexpr int k = testing::sanitizerSlowdown;
  const std::string trickled(10 * k, 't');
  hub.addFile(repo, "a.gguf", std::string(4000, 'a'));
  hub.addFile(repo, "slow.gguf", trickled);
  const std::string path = FakeHub::resolvePath(repo, "a.gguf");
  hub.addFault(path, {.times = 1, .stallAfter = 1000, .stallFor = 20s});
  hub.addFault(path, {.times = 1, .latency = 20s});
  hub.addFault(FakeHub::resolvePath(repo, "slow.gguf"), {.trickle = 120ms});

  ClientLimits limits;
  limits.stall = 400ms * k;
  limits.http2 = false;
  auto client = cleanClient(limits);
  for (const char* stage : {"mid-body", "before headers"}) {
    CollectingSink sink;
    auto r = client->stream(get(hub.baseURL() + path), sink);
    ASSERT_FALSE(r) << stage;
    EXPECT_EQ(r.error().kind, FailureKind::Timeout) << stage << ": " << r.error().message;
  }
  // A byte every 120 ms for three times as long as the guard.
  CollectingSink sink;
  auto slow = client->stream(get(hub.baseURL() + FakeHub::resolvePath(repo, "slow.gguf")), sink);
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(sink.data, trickled);
}

TEST(HubClient, OverallLimitCoversTheWholeBody) {
  FakeHub hub;
  hub.addFile(repo, "slow.gguf", "0123456789");
  hub.addFault(FakeHub::resolvePath(repo, "slow.gguf"), {.trickle = 100ms});
  ClientLimits limits;
  limits.overall = 500ms;
  auto client = cleanClient(limits);
  auto r = client->fetch(get(hub.baseURL() + FakeHub::resolvePath(repo, "slow.gguf")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Timeout);
}

TEST(HubClient, ResponseHeaderLimitOnlyCoversTheWaitForHeaders) {
  FakeHub hub;
  constexpr int k = testing::sanitizerSlowdown;
  const std::string trickled(10 * k, 't');
  hub.addFile(repo, "a.gguf", trickled);
  const std::string path = FakeHub::resolvePath(repo, "a.gguf");
  hub.addFault(path, {.times = 1, .latency = 20s});
  hub.addFault(path, {.times = 1, .trickle = 100ms});
  ClientLimits limits;
  limits.responseHeaders = 400ms * k;
  limits.http2 = false;
  auto client = cleanClient(limits);
  auto late = client->fetch(get(hub.baseURL() + path));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, FailureKind::Timeout);
  // Headers at once, then a body that takes longer than the limit: it does
  // not apply.
  auto slowBody = client->fetch(get(hub.baseURL() + path));
  ASSERT_TRUE(slowBody) << slowBody.error().message;
  EXPECT_EQ(slowBody->body, trickled);
}

// Proxy variables in both letter cases, the upper-case one winning, and
// NO_PROXY exceptions. The fake proxy answers absolute-URI requests itself.
TEST(HubClient, ProxiesComeFromTheEnvironment) {
  httplib::Server proxy;
  std::mutex mutex;
  std::vector<std::string> targets;
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    targets.push_back(req.target);
    res.set_content("via proxy", "text/plain");
  });
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { proxy.listen_after_bind(); });
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);
  const std::string dead = "http://127.0.0.1:1";
  FakeHub hub;
  hub.addFile(repo, "a.gguf", "direct");
  const std::string hubURL = hub.baseURL() + FakeHub::resolvePath(repo, "a.gguf");

  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string url;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"upper case", {{"HTTP_PROXY", proxyURL}}, "http://hub.invalid/x", "via proxy"},
      {"lower case", {{"http_proxy", proxyURL}}, "http://hub.invalid/x", "via proxy"},
      {"upper wins", {{"HTTP_PROXY", proxyURL}, {"http_proxy", dead}}, "http://hub.invalid/x", "via proxy"},
      {"https proxy is not for http", {{"HTTPS_PROXY", dead}}, hubURL, "direct"},
      {"no_proxy exception", {{"HTTP_PROXY", dead}, {"no_proxy", "127.0.0.1"}}, hubURL, "direct"},
  };
  for (const auto& c : cases) {
    auto client = makeClient({}, networkEnvironment(environmentOf(c.env)));
    auto r = client->fetch(get(c.url));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  proxy.stop();
  serving.join();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "http://hub.invalid/x");
}

// A self-signed certificate for 127.0.0.1 written into dir as cert.pem and key.pem.
void makeCertificate(const testing::TempDir& dir) {
  testing::RunOptions gen;
  gen.args = {"req",     "-x509",         "-newkey",       "rsa:2048",       "-nodes",
              "-keyout", dir / "key.pem", "-out",          dir / "cert.pem", "-days",
              "2",       "-subj",         "/CN=127.0.0.1", "-addext",        "subjectAltName=IP:127.0.0.1"};
  gen.env = {{"PATH", "/usr/bin:/bin"}};
  auto made = testing::runProgram("/usr/bin/openssl", gen);
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

// A self-signed certificate: refused against the system's roots, accepted
// once SSL_CERT_FILE or CURL_CA_BUNDLE names it.
TEST(HubClient, TrustsTheBundleNamedInTheEnvironment) {
  testing::TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  makeCertificate(dir);

  FakeHub hub({.certFile = cert, .keyFile = key});
  hub.addFile(repo, "a.gguf", "secret");
  const std::string url = hub.baseURL() + FakeHub::resolvePath(repo, "a.gguf");
  ASSERT_TRUE(url.starts_with("https://"));

  auto untrusting = cleanClient();
  auto refused = untrusting->fetch(get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Transport);

  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    auto client = makeClient(downloadLimits(), networkEnvironment(environmentOf({{variable, cert}})));
    auto r = client->fetch(get(url));
    ASSERT_TRUE(r) << variable << ": " << r.error().message;
    EXPECT_EQ(r->body, "secret");
  }
}

// The same host, another port, plain http: the token must not travel in the clear.
TEST(HubClient, AuthorizationNeverFollowsFromHttpsToHttp) {
  testing::TempDir dir;
  makeCertificate(dir);
  FakeHub secure({.certFile = dir / "cert.pem", .keyFile = dir / "key.pem"});
  FakeHub plain;
  plain.addFile(repo, "a.gguf", "abc");
  secure.addFault("/start", {.redirectTo = plain.baseURL() + FakeHub::resolvePath(repo, "a.gguf")});
  auto client = makeClient({}, networkEnvironment(environmentOf({{"SSL_CERT_FILE", dir / "cert.pem"}})));
  auto r = client->fetch(get(secure.baseURL() + "/start", authHeaders("tok")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(secure.requestsTo("/start").at(0).header("Authorization"), "Bearer tok");
  EXPECT_EQ(plain.requests().at(0).headerCount("Authorization"), 0);
}

}  // namespace
}  // namespace tavix::hub
