// A loopback server that answers every connection with the same scripted
// bytes, for answers no HTTP library would send: garbage status lines,
// HTTP/0.9, reason phrases with control characters.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tavix::testing {

class RawServer {
 public:
  // Answers each connection, once its request head has arrived, with
  // `answer` and closes it.
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& path = "/") const;
  // Connections answered so far.
  int connections() const { return connections_.load(); }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavix::testing
