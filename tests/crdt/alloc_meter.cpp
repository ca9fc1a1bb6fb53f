// Replaces the global operator new and delete of the test program with counting ones over
// malloc; the count is of usable block sizes, so a free takes back exactly what its
// allocation added.
#include "alloc_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> held{0};
std::atomic<long long> highest{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) return nullptr;
  long long now = held += static_cast<long long>(malloc_usable_size(p));
  long long top = highest.load();
  while (now > top && !highest.compare_exchange_weak(top, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  held -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace qb::crdt::testing {

AllocMeter::AllocMeter() : start_(held.load()) { highest = start_; }

size_t AllocMeter::peak() const {
  long long top = highest.load();
  return top > start_ ? static_cast<size_t>(top - start_) : 0;
}

}  // namespace qb::crdt::testing
