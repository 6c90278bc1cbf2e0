// Allocations that fail on purpose: after failAllocationsAfter(n), the
// calling thread's next n allocations through operator new succeed and the
// one after them throws std::bad_alloc, as does every later one until the
// count is set again. Other threads never fail. Linking this in replaces
// the program's operator new and delete (with malloc and free underneath).
#pragma once

namespace tavix::testing {

// Whether this build replaces operator new (not under the sanitizers, which
// bring their own): without it nothing ever fails.
bool failingAllocationsAvailable();

// n < 0: allocations on this thread never fail (the default).
void failAllocationsAfter(long n);
// Whether an allocation on this thread has failed since the count was set.
bool allocationFailed();

// The largest single allocation on this thread since the last reset, so a
// test can show that a reader sized nothing after a length it was given.
// Always 0 when the build does not replace operator new.
void resetLargestAllocation();
unsigned long largestAllocation();

// Sets the count for its lifetime and lifts it when it ends.
class FailingAllocations {
 public:
  explicit FailingAllocations(long n) { failAllocationsAfter(n); }
  ~FailingAllocations() { failAllocationsAfter(-1); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace tavix::testing
