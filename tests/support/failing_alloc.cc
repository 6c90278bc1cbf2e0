#include "support/failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_left = -1;
thread_local bool t_failed = false;

void* allocate(std::size_t size) {
  if (t_left == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_left > 0) --t_left;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace tavix::testing {

void failAllocationsAfter(long n) {
  t_left = n;
  t_failed = false;
}

bool allocationFailed() { return t_failed; }

}  // namespace tavix::testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
