// The one piece of state that an interrupt shares with a running download: the
// watcher thread reads whether a download is active and raises the request;
// the download polls it between chunks and between files.
#pragma once

#include <atomic>

namespace tavix {

class Cancellation {
 public:
  // Raised at most once, by the interrupt watcher; never lowered.
  void request() { requested_.store(true); }
  bool requested() const { return requested_.load(); }

  // True exactly while a quant downloads: only then does a first interrupt
  // cancel instead of ending the run.
  bool downloadActive() const { return active_.load(); }

  // Marks a download as active for its lifetime, however the scope is left,
  // so a Ctrl-C is never turned into a cancel that nobody will see.
  class ActiveScope {
   public:
    explicit ActiveScope(Cancellation& c) : c_(c) { c_.active_.store(true); }
    ~ActiveScope() { c_.active_.store(false); }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

   private:
    Cancellation& c_;
  };

 private:
  std::atomic<bool> requested_{false};
  std::atomic<bool> active_{false};
};

}  // namespace tavix
