#include "support/failing_alloc.h"

#include <cstdlib>
#include <new>

// The sanitizers bring their own operator new and check that every block is
// freed the way it was allocated; a replacement here would break that, so
// under them nothing is replaced and nothing ever fails.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIX_REPLACE_NEW 0
#else
#define TAVIX_REPLACE_NEW 1
#endif

namespace {

thread_local long t_left = -1;
thread_local bool t_failed = false;
thread_local unsigned long t_largest = 0;

}  // namespace

namespace tavix::testing {

bool failingAllocationsAvailable() { return TAVIX_REPLACE_NEW != 0; }

void failAllocationsAfter(long n) {
  t_left = n;
  t_failed = false;
}

bool allocationFailed() { return t_failed; }

void resetLargestAllocation() { t_largest = 0; }
unsigned long largestAllocation() { return t_largest; }

}  // namespace tavix::testing

#if TAVIX_REPLACE_NEW
namespace {

void* allocate(std::size_t size) {
  if (t_left == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_left > 0) --t_left;
  if (size > t_largest) t_largest = size;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
