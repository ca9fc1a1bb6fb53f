#include "platform/proc/populated_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace qb {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Sizes of a few huge pages or more get them where the kernel has them to give: each fresh page
// costs a fault (and on virtual machines an exit), so fewer, larger pages fill far faster.
char* map_huge(std::size_t size) {
  const std::size_t mapped = size + kHugePage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* raw = static_cast<char*>(p);
  char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
  // Only the aligned part is kept, so the destructor unmaps exactly `size` bytes from `at`.
  std::size_t head = static_cast<std::size_t>(at - raw);
  if (head) munmap(raw, head);
  const std::size_t kept = (size + 4095) & ~std::size_t{4095};
  std::size_t tail = mapped - head - kept;
  if (tail) munmap(at + kept, tail);
  madvise(at, size, MADV_HUGEPAGE);
  // A huge page at a time: the fill holds the process's memory map, and another thread that
  // maps memory (a thread stack, a large allocation) gets its turn between pages instead of
  // waiting for the whole block.
  for (std::size_t from = 0; from < size; from += kHugePage) {
    const std::size_t length = std::min(kHugePage, size - from);
    if (madvise(at + from, length, MADV_POPULATE_WRITE) != 0) {
      // An older kernel: each page touched once, in order.
      for (std::size_t i = from; i < size; i += 4096) at[i] = 0;
      break;
    }
  }
  return at;
}

}  // namespace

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
