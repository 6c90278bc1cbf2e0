/*
 * Serves a loopback TCP socket from one background thread, a connection at a time: it reads up to
 * the blank line that ends the request head, sends the scripted bytes and closes. The socket is
 * listening before the constructor returns, so url() can be used at once.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "common/fd.h"

namespace tavix::testing {

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // bind was given port 0, so the system chose a free one.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping_ when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd c(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string seen;
      char buf[4096];
      // Searches all bytes so far, since the blank line may be split between two reads.
      while (seen.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = readSome(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before sending, so a client holding its answer is already included.
      ++connections_;
      // A client that hangs up early (as one should on an overlong answer)
      // ends the answer here, not the test process with SIGPIPE.
      for (std::size_t sent = 0; sent < answer_.size();) {
        const ssize_t n = ::send(c.get(), answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  });
}

RawServer::~RawServer() {
  stopping_ = true;
  // The thread uses listener_ until it ends, so join before closing it.
  thread_.join();
  ::close(listener_);
}

std::string RawServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

}  // namespace tavix::testing
