#include "platform/proc/populated_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qb {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

// Populates [at, at + size) with `advice`, a huge page's span per call: each call holds the
// process's memory map, and another thread that maps memory (a thread stack, the heap growing)
// gets its turn between spans instead of waiting for the whole range. False when the kernel
// does not know the advice.
bool populate_in_steps(char* at, std::size_t size, int advice) {
  for (std::size_t from = 0; from < size; from += kHugePage)
    if (madvise(at + from, std::min(kHugePage, size - from), advice) != 0) return from != 0;
  return true;
}

// Maps `size` bytes (rounded up to whole pages) at an address aligned to a huge page, nothing
// populated; nullptr when it cannot.
char* map_aligned(std::size_t size) {
  const std::size_t kept = (size + kPage - 1) & ~(kPage - 1);
  const std::size_t mapped = kept + kHugePage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* raw = static_cast<char*>(p);
  char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
  // Only the aligned part is kept, so the destructor unmaps exactly `size` bytes from `at`.
  const std::size_t head = static_cast<std::size_t>(at - raw);
  if (head) munmap(raw, head);
  const std::size_t tail = mapped - head - kept;
  if (tail) munmap(at + kept, tail);
  return at;
}

// Sizes of a few huge pages or more get them where the kernel has them to give: each fresh page
// costs a fault (and on virtual machines an exit), so fewer, larger pages fill far faster.
char* map_huge(std::size_t size) {
  char* at = map_aligned(size);
  if (!at) return nullptr;
  madvise(at, size, MADV_HUGEPAGE);
  if (!populate_in_steps(at, size, MADV_POPULATE_WRITE)) {
    // An older kernel: each page touched once, in order.
    for (std::size_t i = 0; i < size; i += kPage) at[i] = 0;
  }
  return at;
}

// The first step of a GrowingMemory; each later one doubles up to a huge page.
constexpr std::size_t kFirstStep = std::size_t{64} << 10;

}  // namespace

GrowingMemory::GrowingMemory(std::size_t size) : size_(size) {
  data_ = map_aligned(size);
  if (!data_) throw std::bad_alloc();
  // The first huge page's span stays in small pages: a short process needs some of it only.
  if (size > kHugePage) madvise(data_ + kHugePage, size - kHugePage, MADV_HUGEPAGE);
}

GrowingMemory::~GrowingMemory() { munmap(data_, size_); }

void GrowingMemory::reach(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  while (present_ < bytes) {
    const std::size_t step =
        present_ >= kHugePage ? kHugePage : std::min(kHugePage - present_, std::max(kFirstStep, present_));
    const std::size_t end = std::min(size_, present_ + step);
    // An older kernel leaves the pages to be faulted in as they are touched.
    madvise(data_ + present_, end - present_, MADV_POPULATE_WRITE);
    present_ = end;
  }
}

void GrowingMemory::shrink(std::size_t bytes) {
  const std::size_t kept = std::min(present_, (bytes + kPage - 1) & ~(kPage - 1));
  if (kept == present_) return;
  madvise(data_ + kept, present_ - kept, MADV_DONTNEED);
  present_ = kept;
}

void populate_for_reading(const void* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(data) + bytes;
  populate_in_steps(reinterpret_cast<char*>(from), to - from, MADV_POPULATE_READ);
}

PopulatedMemory::PopulatedMemory(std::size_t size) : size_(size) {
  if (size >= 2 * kHugePage) {
    data_ = map_huge(size);
    if (!data_) throw std::bad_alloc();
    return;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

PopulatedMemory::~PopulatedMemory() { munmap(data_, size_); }

}  // namespace qb
