/*
 * Finds headers by name and supplies the default TransferLoop, a queue where add() only stores an
 * exchange and wait() performs it.
 */
#include "hub/http.h"

#include <algorithm>
#include <cctype>
#include <deque>

namespace tavix::hub {

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The size test comes first because std::equal reads name for as many characters as key has.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  }
  return std::nullopt;
}

namespace {

// Runs each exchange through the client's stream() when wait() is called:
// one exchange per call, in the order they were added.
class SequentialLoop final : public TransferLoop {
 public:
  explicit SequentialLoop(HttpClient& client) : client_(client) {}

  HttpResult<int> add(const Request& request, BodySink& sink) override {
    try {
      // The request is copied but the sink only pointed to; nextId_ advances after the push, so a
      // failed add() uses up no number.
      pending_.push_back({nextId_, request, &sink});
    } catch (const std::bad_alloc&) {
      return HttpError{FailureKind::Local, "out of memory"};
    }
    return nextId_++;
  }

  void remove(int id) override {
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
  }

  // The timeout is ignored: a call blocks until stream() returns, or returns empty at once when
  // nothing is queued.
  std::vector<Ended> wait(std::chrono::milliseconds) override {
    std::vector<Ended> ended;
    if (pending_.empty()) return ended;
    // Taken off the queue before stream() runs, so sink callbacks that call add() or remove()
    // leave this exchange's data intact.
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    ended.push_back({next.id, client_.stream(next.request, *next.sink)});
    return ended;
  }

 private:
  struct Pending {
    int id;
    Request request;
    BodySink* sink;
  };
  // Not owned; must outlive the loop.
  HttpClient& client_;
  std::deque<Pending> pending_;
  int nextId_ = 0;
};

}  // namespace

std::unique_ptr<TransferLoop> HttpClient::transferLoop() { return std::make_unique<SequentialLoop>(*this); }

}  // namespace tavix::hub
