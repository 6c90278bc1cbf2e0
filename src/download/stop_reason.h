// Why an attempt at a large file stops before its connections have fetched
// everything: one value, set once. The first reason wins (a cancel is not
// overwritten by the failures it causes, nor a full disk by the connections
// that end after it), and the attempt's outcome is read from it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tavix::download {

class StopReason {
 public:
  enum class Why {
    None,
    Cancelled,       // the user asked: no further attempt
    OutOfSpace,      // a write found the disk full: no further attempt
    BadRequest,      // the URL cannot be sent: no further attempt
    RateLimited,     // the server asked to wait: retry after its wait
    AddressExpired,  // the resolved address kept refusing: retry
    Failed,          // more connections failed than a long download explains, or a whole-body answer broke off: retry
    FileChanged,     // an answer came from another version of the file: retry from byte 0
    WrongAnswer,     // a whole-body answer longer than the file is not the file: retry from byte 0
    NoIdentity,      // nothing ties the answers to one version: fetch in one stream
  };

  // Records the reason unless one is recorded already. Returns whether this
  // call recorded it.
  bool set(Why why, std::string message, std::optional<std::chrono::seconds> wait = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (why_ != Why::None) return false;
    why_ = why;
    message_ = std::move(message);
    wait_ = wait;
    stopped_.store(true);
    return true;
  }

  // Cheap enough for every chunk of every connection.
  bool stopped() const { return stopped_.load(); }
  Why why() const {
    std::lock_guard lock(mutex_);
    return why_;
  }
  std::string message() const {
    std::lock_guard lock(mutex_);
    return message_;
  }
  std::optional<std::chrono::seconds> wait() const {
    std::lock_guard lock(mutex_);
    return wait_;
  }

 private:
  mutable std::mutex mutex_;
  Why why_ = Why::None;
  std::string message_;
  std::optional<std::chrono::seconds> wait_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tavix::download
