// Why an attempt at a file stops before it has every byte: one value, set
// once, owned by the attempt's loop. The first reason wins (a cancel is not
// overwritten by the failures it causes, nor a full disk by the connections
// that end after it), and the attempt's outcome is read from it.
#pragma once

#include <chrono>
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
    RateLimited,     // the server asked to wait and nothing else is running: retry after its wait
    AddressExpired,  // the resolved address kept refusing: retry
    Failed,          // failures without progress, a whole-body answer that broke off, this machine: retry
    FileChanged,     // an answer came from another version of the file: retry from byte 0
    WrongAnswer,     // a whole-body answer longer than the file is not the file: retry from byte 0
    NoIdentity,      // nothing ties the answers to one version: fetch in one stream
    DiskFailed,      // a sync or a write of this machine failed: what it covered is lost, retry
    GaveUp,          // the policy gave the file up: no further attempt
  };

  // Records the reason unless one is recorded already. Returns whether this
  // call recorded it.
  bool set(Why why, std::string message, std::optional<std::chrono::seconds> wait = std::nullopt) {
    if (why_ != Why::None) return false;
    why_ = why;
    message_ = std::move(message);
    wait_ = wait;
    return true;
  }

  bool stopped() const { return why_ != Why::None; }
  Why why() const { return why_; }
  const std::string& message() const { return message_; }
  std::optional<std::chrono::seconds> wait() const { return wait_; }

 private:
  Why why_ = Why::None;
  std::string message_;
  std::optional<std::chrono::seconds> wait_;
};

}  // namespace tavix::download
