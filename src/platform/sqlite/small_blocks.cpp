#include "platform/sqlite/small_blocks.hpp"

#include <algorithm>
#include <mutex>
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

SmallBlocks::SmallBlocks(std::unique_ptr<GrowingMemory> region)
    : region_(std::move(region)), begin_(region_->data()), end_(region_->data() + region_->size()) {}

constinit thread_local std::size_t SmallBlocks::thread_shard_ = 0;

std::size_t SmallBlocks::first_shard() {
  static std::atomic<std::size_t> next_shard{0};
  return next_shard.fetch_add(1, std::memory_order_relaxed) % kShards + 1;
}

void* SmallBlocks::cut(Shard& shard, std::size_t size_class) {
  const std::size_t size = block_bytes(size_class);
  if (static_cast<std::size_t>(shard.end - shard.next) < size) {
    // What is left of the old piece (less than a block of this size) stays unused.
    const std::lock_guard held(region_lock_);
    const std::size_t piece = std::min(kPieceBytes, region_->size() - cut_);
    if (piece < size) return nullptr;
    shard.next = region_->data() + cut_;
    shard.end = shard.next + piece;
    cut_ += piece;
    region_->reach(cut_);
  }
  char* at = shard.next;
  shard.next += size;
  const auto shard_at = static_cast<std::uint64_t>(reinterpret_cast<char*>(&shard) - reinterpret_cast<char*>(shards_));
  *reinterpret_cast<std::uint64_t*>(at) = shard_at << kShardShift | size_class;
  ++shard.in_use;
  return at + kHeader;
}

std::size_t SmallBlocks::in_use() {
  std::size_t total = 0;
  for (Shard& shard : shards_) {
    const std::lock_guard held(shard.lock);
    total += shard.in_use;
  }
  return total;
}

}  // namespace qb::sqlite
