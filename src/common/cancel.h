// The one piece of state that an interrupt shares with a running download: the
// watcher thread reads whether a download is active and raises the request;
// the download polls it between chunks and between files, and every wait of
// the download ends at once when it is raised.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavix {

class Cancellation {
 public:
  // Raised at most once, by the interrupt watcher; never lowered. Every
  // loop and wait sees the request at once, before anything is printed;
  // announce runs after that, while no progress line is being drawn, so
  // what it prints never lands in the middle of one. A terminal that does
  // not take output (paused with Ctrl-S) holds up only the announcement.
  void request(const std::function<void()>& announce = {}) {
    {
      std::lock_guard lock(waitMutex_);
      requested_.store(true);
    }
    changed_.notify_all();
    if (announce) {
      std::lock_guard draw(drawMutex_);
      announce();
    }
    {
      std::lock_guard lock(waitMutex_);
      announced_ = true;
    }
    changed_.notify_all();
  }

  // Waits until the request's announcement is printed, so that what the
  // caller prints next comes after it; at most a second, since a terminal
  // that takes no output would hold the announcement up for ever. Call only
  // once requested() is true.
  void awaitAnnouncement() {
    std::unique_lock lock(waitMutex_);
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return announced_; });
  }
  bool requested() const { return requested_.load(); }

  // Runs draw unless a cancel has been requested; a request waits until it
  // has finished. Returns whether it ran.
  bool drawUnlessRequested(const std::function<void()>& draw) {
    std::lock_guard lock(drawMutex_);
    if (requested_.load()) return false;
    draw();
    return true;
  }

  // Waits for the duration or until a cancel is requested, whichever comes
  // first. Returns false when the wait ended for a cancel.
  bool waitFor(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(waitMutex_);
    return !changed_.wait_for(lock, duration, [&] { return requested_.load(); });
  }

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
  std::mutex drawMutex_;  // a draw against the announcement of a request
  std::mutex waitMutex_;  // the moment of the request against a wait; never held across output
  std::condition_variable changed_;
  std::atomic<bool> requested_{false};
  bool announced_ = false;  // guarded by waitMutex_
  std::atomic<bool> active_{false};
};

}  // namespace tavix
