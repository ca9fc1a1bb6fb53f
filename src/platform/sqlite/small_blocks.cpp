#include "platform/sqlite/small_blocks.hpp"

#include <thread>

namespace qb::sqlite {

void SmallBlocks::SpinLock::wait() {
  do {
    // Another thread is inside; it leaves within a few instructions unless it was preempted
    // there or is growing the region, so the processor is given up after a short wait.
    for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
      if (spins < 64) __builtin_ia32_pause();
      else std::this_thread::yield();
    }
  } while (held_.exchange(true, std::memory_order_acquire));
}

SmallBlocks::SmallBlocks(std::unique_ptr<GrowingMemory> region) : region_(std::move(region)) {}

void* SmallBlocks::cut(std::size_t size_class) {
  const std::size_t size = block_bytes(size_class);
  if (size > region_->size() - cut_) return nullptr;
  char* at = region_->data() + cut_;
  cut_ += size;
  if (cut_ > region_->present()) region_->reach(cut_);
  *reinterpret_cast<std::uint64_t*>(at) = size_class;
  ++in_use_;
  return at + kHeader;
}

std::size_t SmallBlocks::in_use() {
  const Held held(lock_);
  return in_use_;
}

}  // namespace qb::sqlite
