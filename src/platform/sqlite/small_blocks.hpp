// Small blocks for SQLite's allocator. SQLite builds its parse of a store's schema (every table,
// index and trigger) out of a few thousand small allocations at the first statement, copies the
// trigger bodies, frees the first copies, and frees the rest when the connection closes. The C
// library's allocator takes a few hundred instructions for each of those (most miss its per-thread
// cache), a quarter of a short command's instructions. Here a block comes off the free list of its
// size, or is cut from a region made present in growing steps, in a few dozen.
//
// Threads work in shards of their own (a thread keeps the shard it first took from), each with
// its lists and its own piece of the region to cut from, so threads that allocate at once do not
// wait on one another; a block goes back to its shard's list, whichever thread frees it.
// Freed blocks stay on their size's list for the next block of that size and are never merged,
// so what the region holds is bounded by the most small blocks a process had at once, and by the
// region's size: once it is used up, the caller falls back to its other allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/proc/populated_memory.hpp"

namespace qb::sqlite {

class SmallBlocks {
 public:
  // The largest request served; blocks are 8-byte aligned, as SQLite asks of its allocator.
  static constexpr std::size_t kLargest = 1016;
  // What a block taken for `bytes` (1 to kLargest) holds.
  static std::size_t capacity(std::size_t bytes) { return block_bytes(size_class(bytes)) - kHeader; }

  explicit SmallBlocks(std::unique_ptr<GrowingMemory> region);

  bool owns(const void* p) const {
    const char* at = static_cast<const char*>(p);
    return at >= begin_ && at < end_;
  }
  // A block of capacity(bytes) bytes for `bytes` of 1 to kLargest, or nullptr once the region is
  // used up. Thread-safe, as is give. Both are inline: SQLite calls them thousands of times in a
  // short command.
  void* take(std::size_t bytes) {
    const std::size_t size_class = SmallBlocks::size_class(bytes);
    Shard& shard = shards_[thread_shard()];
    const std::lock_guard held(shard.lock);
    if (Free* block = shard.free[size_class]) {
      shard.free[size_class] = block->next;
      ++shard.in_use;
      return block;
    }
    return cut(shard, size_class);
  }
  // Takes back a block that take handed out, onto the list of the shard it came from.
  void give(void* p) {
    const std::uint64_t header = header_of(p);
    Shard& shard = *reinterpret_cast<Shard*>(reinterpret_cast<char*>(shards_) + (header >> kShardShift));
    const std::size_t size_class = header & kClassMask;
    Free* block = static_cast<Free*>(p);
    const std::lock_guard held(shard.lock);
    block->next = shard.free[size_class];
    shard.free[size_class] = block;
    --shard.in_use;
  }
  // What the block `p` from take holds.
  std::size_t capacity_of(const void* p) const { return block_bytes(header_of(p) & kClassMask) - kHeader; }
  // How many blocks are handed out now: for checks.
  std::size_t in_use();

 private:
  static constexpr std::size_t kStep = 16;   // block sizes go up in steps of this
  // Before each block: its size class, and above kShardShift where its shard lies in shards_.
  static constexpr std::size_t kHeader = 8;
  static constexpr std::size_t kClasses = (kLargest + kHeader) / kStep;
  static constexpr std::uint64_t kClassMask = 0xff;
  static constexpr unsigned kShardShift = 8;
  static constexpr std::size_t kShards = 16;
  // What a shard takes from the region at a time to cut its blocks from.
  static constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

  static std::size_t size_class(std::size_t bytes) { return (bytes + kHeader - 1) / kStep; }
  static std::size_t block_bytes(std::size_t size_class) { return (size_class + 1) * kStep; }
  static std::uint64_t header_of(const void* p) {
    return *reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(p) - kHeader);
  }
  // The shard of the calling thread: threads take them in turn as they first ask.
  static std::size_t thread_shard() {
    if (thread_shard_ == 0) thread_shard_ = first_shard();
    return thread_shard_ - 1;
  }
  static std::size_t first_shard();  // one more than the next shard in turn
  static constinit thread_local std::size_t thread_shard_;  // one more than this thread's shard; 0 before

  struct Free {
    Free* next;
  };

  // The lists of a shard are held for a few instructions at a time, where a mutex's lock and
  // unlock took twice the instructions of the work itself.
  class SpinLock {
   public:
    void lock() {
      if (held_.exchange(true, std::memory_order_acquire)) wait();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    void wait();
    std::atomic<bool> held_{false};
  };

  struct alignas(64) Shard {
    SpinLock lock;
    Free* free[kClasses] = {};  // per size class, the blocks given back, last given first
    char* next = nullptr;       // the rest of the shard's piece of the region, to cut from
    char* end = nullptr;
    std::size_t in_use = 0;
  };

  // A new block of `size_class` from the shard's piece, or from a new piece; nullptr once the
  // region is used up. Under the shard's lock.
  void* cut(Shard& shard, std::size_t size_class);

  std::unique_ptr<GrowingMemory> region_;
  const char* const begin_;  // the region's bounds, for owns
  const char* const end_;
  SpinLock region_lock_;  // held while a shard takes a piece
  std::size_t cut_ = 0;   // bytes of the region handed to shards so far
  Shard shards_[kShards];
};

}  // namespace qb::sqlite
