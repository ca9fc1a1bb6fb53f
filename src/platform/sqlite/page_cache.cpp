#include "platform/sqlite/page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/proc/populated_memory.hpp"
#include "platform/sqlite/small_blocks.hpp"

namespace qb::sqlite {

namespace {

// Room for a bulk store's page cache (prepare_bulk_insert lets one connection keep 64 MiB), which
// then takes its pages in huge-page steps rather than a fault per page. Only what is handed out
// is ever made present: a short command's few pages cost no more than in a small block.
constexpr std::size_t kBlockBytes = std::size_t{64} << 20;
constexpr int kPageBytes = 4096;  // the page size of every database the program makes
// Room for SQLite's small blocks: a connection's parsed schema of the task store takes under
// 200 KiB of them, so this serves many connections at once; past it SQLite's own allocator does.
constexpr std::size_t kSmallBlockBytes = std::size_t{64} << 20;

// The block cut into slots of one page cache line (a page and SQLite's header for it). The lowest
// free slot is handed out first, so the slots in use gather at the block's start and a server
// whose busy spell is over, its connections closed, can give back everything above the few still
// held.
class PageSlots {
 public:
  PageSlots(std::unique_ptr<GrowingMemory> block, std::size_t slot)
      : block_(std::move(block)), slot_(slot), count_(block_->size() / slot), taken_((count_ + 63) / 64) {}

  std::size_t slot() const { return slot_; }
  bool owns(const void* p) const {
    const char* at = static_cast<const char*>(p);
    return at >= block_->data() && at < block_->data() + count_ * slot_;
  }
  // The lowest free slot, or nullptr when all are in use.
  void* take() {
    std::lock_guard lock(mutex_);
    std::size_t word = lowest_open_;
    while (word < taken_.size() && taken_[word] == ~std::uint64_t{0}) ++word;
    lowest_open_ = word;
    if (word == taken_.size()) return nullptr;
    const std::size_t index = word * 64 + static_cast<std::size_t>(std::countr_one(taken_[word]));
    if (index >= count_) return nullptr;
    taken_[word] |= std::uint64_t{1} << (index % 64);
    ++in_use_;
    if (index >= reached_) {
      reached_ = index + 1;
      block_->reach(slot_ * reached_);
    }
    return block_->data() + slot_ * index;
  }
  void give(void* p) {
    const auto index = static_cast<std::size_t>(static_cast<char*>(p) - block_->data()) / slot_;
    std::lock_guard lock(mutex_);
    taken_[index / 64] &= ~(std::uint64_t{1} << (index % 64));
    lowest_open_ = std::min(lowest_open_, index / 64);
    --in_use_;
  }
  // Gives back the pages above the highest slot in use.
  void shrink() {
    std::lock_guard lock(mutex_);
    std::size_t word = (reached_ + 63) / 64;
    while (word > 0 && taken_[word - 1] == 0) --word;
    reached_ = word == 0 ? 0 : (word - 1) * 64 + 64 - static_cast<std::size_t>(std::countl_zero(taken_[word - 1]));
    block_->shrink(slot_ * reached_);
  }
  std::size_t in_use() {
    std::lock_guard lock(mutex_);
    return in_use_;
  }
  std::size_t present_bytes() {
    std::lock_guard lock(mutex_);
    return block_->present();
  }

 private:
  std::unique_ptr<GrowingMemory> block_;
  const std::size_t slot_, count_;
  std::vector<std::uint64_t> taken_;  // a bit per slot, set while it is handed out
  std::size_t lowest_open_ = 0;       // no word below this one has a free slot
  std::size_t reached_ = 0;           // slots below this one may be present
  std::size_t in_use_ = 0;
  std::mutex mutex_;
};

sqlite3_mem_methods sqlite_allocator;  // SQLite's own
PageSlots* page_slots = nullptr;
SmallBlocks* small_blocks = nullptr;

bool is_small(int bytes) { return bytes > 0 && static_cast<std::size_t>(bytes) <= SmallBlocks::kLargest; }

void* page_malloc(int bytes) {
  if (is_small(bytes))
    if (void* p = small_blocks->take(static_cast<std::size_t>(bytes))) return p;
  if (bytes > kPageBytes && static_cast<std::size_t>(bytes) <= page_slots->slot())
    if (void* p = page_slots->take()) return p;
  return sqlite_allocator.xMalloc(bytes);
}

void page_free(void* p) {
  if (small_blocks->owns(p)) small_blocks->give(p);
  else if (page_slots->owns(p)) page_slots->give(p);
  else sqlite_allocator.xFree(p);
}

int page_size_of(void* p) {
  if (small_blocks->owns(p)) return static_cast<int>(small_blocks->capacity_of(p));
  return page_slots->owns(p) ? static_cast<int>(page_slots->slot()) : sqlite_allocator.xSize(p);
}

void* page_realloc(void* p, int bytes) {
  std::size_t held = 0;
  if (small_blocks->owns(p)) {
    held = small_blocks->capacity_of(p);
  } else if (page_slots->owns(p)) {
    held = page_slots->slot();
  } else {
    return sqlite_allocator.xRealloc(p, bytes);
  }
  if (static_cast<std::size_t>(bytes) <= held) return p;
  void* moved = page_malloc(bytes);
  if (!moved) return nullptr;
  std::memcpy(moved, p, held);
  page_free(p);
  return moved;
}

int page_roundup(int bytes) {
  return is_small(bytes) ? static_cast<int>(SmallBlocks::capacity(static_cast<std::size_t>(bytes)))
                         : sqlite_allocator.xRoundup(bytes);
}
int page_init(void*) { return sqlite_allocator.xInit(sqlite_allocator.pAppData); }
void page_shutdown(void*) { sqlite_allocator.xShutdown(sqlite_allocator.pAppData); }

}  // namespace

void use_own_sqlite_memory() {
  static const bool done = [] {
    // Nothing in the program reads SQLite's memory figures, and keeping them takes a lock at
    // every allocation.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Without this, every connection takes its first twenty cache lines in one allocation of
    // 87 KiB from SQLite's own allocator, around the block: a short command's pages would all
    // be fresh heap pages, faulted in one by one, while the block's first step sat unused.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_allocator) != SQLITE_OK) return false;
    std::unique_ptr<GrowingMemory> block, small_region;
    try {
      block = std::make_unique<GrowingMemory>(kBlockBytes);
      small_region = std::make_unique<GrowingMemory>(kSmallBlockBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // SQLite asks for a line rounded up as its allocator rounds.
    const auto slot = static_cast<std::size_t>(sqlite_allocator.xRoundup(kPageBytes + header));
    auto made = std::make_unique<PageSlots>(std::move(block), slot);
    auto small = std::make_unique<SmallBlocks>(std::move(small_region));
    static sqlite3_mem_methods methods{page_malloc, page_free,     page_realloc, page_size_of,
                                       page_roundup, page_init, page_shutdown, nullptr};
    page_slots = made.get();
    small_blocks = small.get();
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
      page_slots = nullptr;
      small_blocks = nullptr;
      return false;
    }
    made.release();  // SQLite's for as long as the process runs
    small.release();
    return true;
  }();
  (void)done;
}

std::size_t populated_page_slots_in_use() { return page_slots ? page_slots->in_use() : 0; }

std::size_t populated_page_bytes() { return page_slots ? page_slots->present_bytes() : 0; }

std::size_t small_blocks_in_use() { return small_blocks ? small_blocks->in_use() : 0; }

void return_free_page_memory() {
  if (page_slots) page_slots->shrink();
}

}  // namespace qb::sqlite
