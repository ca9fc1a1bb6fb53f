// Small blocks for SQLite's allocator. SQLite builds its parse of a store's schema (every table,
// index and trigger) out of a few thousand small allocations at the first statement, copies the
// trigger bodies, frees the first copies, and frees the rest when the connection closes. The C
// library's allocator takes a few hundred instructions for each of those (most miss its per-thread
// cache), a quarter of a short command's instructions. Here a block comes off the free list of its
// size, or is cut from a region made present in growing steps, in a few dozen.
//
// Freed blocks stay on their size's list for the next block of that size and are never merged,
// so what the region holds is bounded by the most small blocks a process had at once, and by the
// region's size: once it is used up, the caller falls back to its other allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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
    return at >= region_->data() && at < region_->data() + region_->size();
  }
  // A block of capacity(bytes) bytes for `bytes` of 1 to kLargest, or nullptr once the region is
  // used up. Thread-safe, as is give. Both are inline: SQLite calls them thousands of times in a
  // short command.
  void* take(std::size_t bytes) {
    const std::size_t size_class = SmallBlocks::size_class(bytes);
    const Held held(lock_);
    if (Free* block = free_[size_class]) {
      free_[size_class] = block->next;
      ++in_use_;
      return block;
    }
    return cut(size_class);
  }
  // Takes back a block that take handed out.
  void give(void* p) {
    const std::uint64_t size_class = class_of(p);
    Free* block = static_cast<Free*>(p);
    const Held held(lock_);
    block->next = free_[size_class];
    free_[size_class] = block;
    --in_use_;
  }
  // What the block `p` from take holds.
  std::size_t capacity_of(const void* p) const { return block_bytes(class_of(p)) - kHeader; }
  // How many blocks are handed out now: for checks.
  std::size_t in_use();

 private:
  static constexpr std::size_t kStep = 16;   // block sizes go up in steps of this
  static constexpr std::size_t kHeader = 8;  // before each block: its size class
  static constexpr std::size_t kClasses = (kLargest + kHeader) / kStep;

  static std::size_t size_class(std::size_t bytes) { return (bytes + kHeader - 1) / kStep; }
  static std::size_t block_bytes(std::size_t size_class) { return (size_class + 1) * kStep; }
  static std::uint64_t class_of(const void* p) {
    return *reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(p) - kHeader);
  }

  struct Free {
    Free* next;
  };

  // The lists and the cut are held for a few instructions at a time (a system call only when the
  // region grows), where a mutex's lock and unlock took twice the instructions of the work itself.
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
  struct Held {
    explicit Held(SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~Held() { lock_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    SpinLock& lock_;
  };

  // A new block of `size_class` from the region, or nullptr; under the lock.
  void* cut(std::size_t size_class);

  std::unique_ptr<GrowingMemory> region_;
  SpinLock lock_;
  Free* free_[kClasses] = {};  // per size class, the blocks given back, last given first
  std::size_t cut_ = 0;        // bytes of the region cut into blocks so far
  std::size_t in_use_ = 0;
};

}  // namespace qb::sqlite
