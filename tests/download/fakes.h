// Test doubles for the download engine: an HTTP client that serves scripted
// replies without a network, a clock that never sleeps, and a capture of what
// the code under test prints. Digests come from the fake hub's sha256Hex.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cancel.h"
#include "common/records.h"
#include "download/transfer.h"
#include "hub/http.h"
#include "hub/hub.h"
#include "support/capture.h"
#include "support/fake_hub.h"
#include "support/process.h"

namespace tavix::testing {

// One scripted answer to a GET.
struct FakeReply {
  long status = 200;
  std::string statusText = "200 OK";
  std::string body;
  std::size_t chunkSize = 65536;
  // Content-Length to announce; the body's size when unset, none when empty.
  std::optional<std::string> contentLength;
  hub::Headers headers;  // further response headers
  // Fails the exchange before any response arrives.
  std::optional<hub::HttpError> failBeforeHead;
  // Drops the connection after this many body bytes.
  std::optional<std::size_t> failAfter;
  // Called before body chunk i is delivered, and after the last one.
  std::function<void(std::size_t i)> beforeChunk;
  std::function<void()> afterBody;
};

inline FakeReply statusReply(long status, std::string text) {
  FakeReply reply;
  reply.status = status;
  reply.statusText = std::move(text);
  reply.body = "not found";
  return reply;
}

// Serves repository files by path: GETs from a script per path (the last reply
// repeats), HEADs from a size table (missing: 404). Records every request.
class FakeHttpClient : public hub::HttpClient {
 public:
  std::map<std::string, std::vector<FakeReply>> gets;
  std::map<std::string, std::int64_t> sizes;
  std::vector<hub::Request> requests;

  static std::string pathOf(const std::string& url) {
    static const std::string marker = "/resolve/main/";
    auto at = url.find(marker);
    return at == std::string::npos ? url : url.substr(at + marker.size());
  }

  int count(hub::Method method, const std::string& path) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const hub::Request& r) {
      return r.method == method && (path.empty() || pathOf(r.url) == path);
    }));
  }
  int getCount(const std::string& path = "") const { return count(hub::Method::Get, path); }
  int headCount(const std::string& path = "") const { return count(hub::Method::Head, path); }

  hub::HttpResult<hub::Response> fetch(const hub::Request& request) override {
    requests.push_back(request);
    hub::Response response;
    auto size = sizes.find(pathOf(request.url));
    if (request.method != hub::Method::Head || size == sizes.end()) {
      response.head.status = 404;
      response.head.statusText = "404 Not Found";
      return response;
    }
    response.head.status = 200;
    response.head.statusText = "200 OK";
    response.head.headers = {{"Content-Length", std::to_string(size->second)}};
    return response;
  }

  std::vector<hub::HttpResult<hub::Response>> fetchAll(const std::vector<hub::Request>& batch) override {
    std::vector<hub::HttpResult<hub::Response>> results;
    for (const auto& request : batch) results.push_back(fetch(request));
    return results;
  }

  hub::HttpResult<hub::ResponseHead> stream(const hub::Request& request, hub::BodySink& sink) override {
    requests.push_back(request);
    const std::string path = pathOf(request.url);
    auto script = gets.find(path);
    if (script == gets.end() || script->second.empty()) {
      FakeReply missing = statusReply(404, "404 Not Found");
      return serve(missing, sink);
    }
    std::size_t index = std::min<std::size_t>(served_[path]++, script->second.size() - 1);
    return serve(script->second[index], sink);
  }

 private:
  static hub::HttpResult<hub::ResponseHead> serve(const FakeReply& reply, hub::BodySink& sink) {
    if (reply.failBeforeHead) return *reply.failBeforeHead;
    hub::ResponseHead head;
    head.status = reply.status;
    head.statusText = reply.statusText;
    std::string length = reply.contentLength.value_or(std::to_string(reply.body.size()));
    if (!length.empty()) head.headers.emplace_back("Content-Length", length);
    head.headers.insert(head.headers.end(), reply.headers.begin(), reply.headers.end());
    head.chain.push_back(head.headers);
    const hub::HttpError aborted{hub::FailureKind::Aborted, "aborted by the receiver"};
    if (!sink.onHead(head)) return aborted;
    const std::size_t end = std::min(reply.failAfter.value_or(reply.body.size()), reply.body.size());
    std::size_t chunk = 0;
    for (std::size_t offset = 0; offset < end; offset += reply.chunkSize, ++chunk) {
      if (reply.beforeChunk) reply.beforeChunk(chunk);
      if (!sink.onData(reply.body.data() + offset, std::min(reply.chunkSize, end - offset))) return aborted;
    }
    if (reply.failAfter) return hub::HttpError{hub::FailureKind::Transport, "connection reset by peer"};
    if (reply.afterBody) reply.afterBody();
    return head;
  }

  std::map<std::string, std::size_t> served_;
};

// A monotonic clock that moves only when told to, or by the time slept.
class FakeClock : public download::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return current; }
  bool sleep(std::chrono::steady_clock::duration duration, Cancellation& cancel) override {
    slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    current += duration;
    return !cancel.requested();
  }
  void advance(std::chrono::steady_clock::duration duration) { current += duration; }

  std::chrono::steady_clock::time_point current = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  std::vector<std::chrono::milliseconds> slept;
};

// A body of n bytes that is not all one value, so misplaced chunks show.
inline std::string patternBody(std::size_t n) {
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return body;
}

// Fixture for the download engine's tests: a temporary download folder, the
// fakes above, and the run state a download receives, fresh for each test.
class DownloadTest : public ::testing::Test {
 protected:
  // The context as the fields below stand when called.
  download::DownloadContext context() {
    hub_ = hub::Hub("https://hub.test", hfToken);
    return download::DownloadContext{
        .api = client, .transfers = client, .hub = hub_, .cancel = cancel, .clock = clock, .debugMode = debugMode};
  }

  std::string digestOf(const std::string& path) const { return tavix::digestOf(fileHashes, path); }

  TempDir dir;
  FakeHttpClient client;
  FakeClock clock;
  Cancellation cancel;
  FileHashes fileHashes;
  std::string hfToken;
  bool debugMode = false;
  download::QuantProgress progress;

 private:
  hub::Hub hub_{"https://hub.test", ""};
};

}  // namespace tavix::testing
