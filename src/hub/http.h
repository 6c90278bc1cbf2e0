// The HTTP layer as the rest of the program sees it: a client that sends one
// request (or many at once) and returns the final response, or streams a body
// into a sink. Implemented on libcurl; tests may substitute their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavix::hub {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of the named header, compared without regard to letter case.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

enum class Method { Get, Head };

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;  // set once each; the client adds nothing that overrides them
};

struct ResponseHead {
  long status = 0;
  std::string statusText;               // code, blank, reason phrase: "404 Not Found"
  Headers headers;                      // of the final response
  std::vector<Headers> chain;           // headers of every response followed, final one last
  std::vector<std::string> chainHosts;  // the host that sent each of them
  std::string url;                      // address of the final response, after redirects
  bool authorizationDropped = false;    // a redirect hop left the hub's host: no token there
};

struct Response {
  ResponseHead head;
  std::string body;
};

// How an exchange failed, decided once here so callers never parse messages.
enum class FailureKind {
  BadRequest,  // the URL does not parse; nothing was sent
  Transport,   // connect, TLS, protocol or read failure
  Timeout,     // a time limit of the client ran out (stall guard included)
  TooManyRedirects,
  Aborted,  // the sink asked to stop
  Local,    // no descriptor or memory on this machine; worth another try
};

struct HttpError {
  FailureKind kind = FailureKind::Transport;
  std::string message;
};

template <typename T>
using HttpResult = Result<T, HttpError>;

// Receives a streamed response. Returning false from any call ends the
// exchange with FailureKind::Aborted.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's status and headers, before any body byte.
  virtual bool onHead(const ResponseHead& head) = 0;
  // Body bytes in arrival order, at most the client's buffer size per call.
  virtual bool onData(const char* data, std::size_t size) = 0;
  // Asked at least every tenth of a second while the exchange lasts, also
  // while it waits for the response or for bytes: false ends it as above.
  // Must answer at once.
  virtual bool keepGoing() { return true; }
};

// Streamed exchanges that the caller adds and removes while its own loop
// runs: every callback of every exchange runs on the caller's thread, inside
// wait(), and nothing runs between two calls of wait(). Each exchange has a
// connection of its own (no two share one, whatever the protocol), so that
// several exchanges to one server are several TCP connections.
class TransferLoop {
 public:
  virtual ~TransferLoop() = default;
  // Starts an exchange whose body goes to sink, which must outlive it (or
  // its removal). Returns its number; fails only when this machine is short
  // of memory or descriptors (FailureKind::Local). A request that cannot be
  // sent ends as reported by the next wait().
  virtual HttpResult<int> add(const Request& request, BodySink& sink) = 0;
  // Ends the exchange at once; its sink hears nothing more, and wait() does
  // not report it.
  virtual void remove(int id) = 0;

  struct Ended {
    int id = 0;
    HttpResult<ResponseHead> result;
  };
  // Moves every exchange on, waiting at most timeout for the network, and
  // returns the exchanges that ended since the last call (not the removed
  // ones). Throws std::bad_alloc when short of memory.
  virtual std::vector<Ended> wait(std::chrono::milliseconds timeout) = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One exchange with the body collected in memory (small answers only).
  virtual HttpResult<Response> fetch(const Request& request) = 0;
  // All exchanges in flight at the same time; results in request order.
  virtual std::vector<HttpResult<Response>> fetchAll(const std::vector<Request>& requests) = 0;
  // One exchange whose body is handed to the sink as it arrives.
  virtual HttpResult<ResponseHead> stream(const Request& request, BodySink& sink) = 0;
  // A loop for the exchanges of one file. This default runs them one after
  // the other through stream(), each to its end within one wait().
  virtual std::unique_ptr<TransferLoop> transferLoop();
};

}  // namespace tavix::hub
