#include "platform/sqlite/page_cache.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/proc/populated_memory.hpp"

namespace qb::sqlite {

namespace {

// Room for a bulk store's page cache (prepare_bulk_insert lets one connection keep 64 MiB), which
// then takes its pages in huge-page steps rather than a fault per page. Only what is handed out
// is ever made present: a short command's few pages cost no more than in a small block.
constexpr std::size_t kBlockBytes = std::size_t{64} << 20;
constexpr int kPageBytes = 4096;  // the page size of every database the program makes

// The block cut into slots of one page cache line (a page and SQLite's header for it). A slot
// given back is the next handed out, while its memory is still in the caches.
class PageSlots {
 public:
  PageSlots(std::unique_ptr<GrowingMemory> block, std::size_t slot)
      : block_(std::move(block)), slot_(slot), count_(block_->size() / slot) {}

  std::size_t slot() const { return slot_; }
  bool owns(const void* p) const {
    const char* at = static_cast<const char*>(p);
    return at >= block_->data() && at < block_->data() + count_ * slot_;
  }
  // A free slot, or nullptr when all are in use.
  void* take() {
    std::lock_guard lock(mutex_);
    void* p = free_;
    if (p) std::memcpy(&free_, p, sizeof free_);
    else if (used_ < count_) {
      block_->reach(slot_ * (used_ + 1));
      p = block_->data() + slot_ * used_++;
    }
    if (p) ++in_use_;
    return p;
  }
  void give(void* p) {
    std::lock_guard lock(mutex_);
    std::memcpy(p, &free_, sizeof free_);
    free_ = p;
    --in_use_;
  }
  std::size_t in_use() {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

 private:
  std::unique_ptr<GrowingMemory> block_;
  std::size_t slot_, count_, used_ = 0;  // slots below `used_` have been handed out once
  std::size_t in_use_ = 0;
  void* free_ = nullptr;                 // slots given back, each holding the next
  std::mutex mutex_;
};

sqlite3_mem_methods sqlite_allocator;  // SQLite's own
PageSlots* page_slots = nullptr;

void* page_malloc(int bytes) {
  if (bytes > kPageBytes && static_cast<std::size_t>(bytes) <= page_slots->slot())
    if (void* p = page_slots->take()) return p;
  return sqlite_allocator.xMalloc(bytes);
}

void page_free(void* p) {
  if (page_slots->owns(p)) page_slots->give(p);
  else sqlite_allocator.xFree(p);
}

int page_size_of(void* p) {
  return page_slots->owns(p) ? static_cast<int>(page_slots->slot()) : sqlite_allocator.xSize(p);
}

void* page_realloc(void* p, int bytes) {
  if (!page_slots->owns(p)) return sqlite_allocator.xRealloc(p, bytes);
  if (static_cast<std::size_t>(bytes) <= page_slots->slot()) return p;
  void* moved = sqlite_allocator.xMalloc(bytes);
  if (!moved) return nullptr;
  std::memcpy(moved, p, page_slots->slot());
  page_slots->give(p);
  return moved;
}

int page_roundup(int bytes) { return sqlite_allocator.xRoundup(bytes); }
int page_init(void*) { return sqlite_allocator.xInit(sqlite_allocator.pAppData); }
void page_shutdown(void*) { sqlite_allocator.xShutdown(sqlite_allocator.pAppData); }

}  // namespace

void use_populated_page_memory() {
  static const bool done = [] {
    // Nothing in the program reads SQLite's memory figures, and keeping them takes a lock at
    // every allocation.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_allocator) != SQLITE_OK) return false;
    std::unique_ptr<GrowingMemory> block;
    try {
      block = std::make_unique<GrowingMemory>(kBlockBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // SQLite asks for a line rounded up as its allocator rounds.
    const auto slot = static_cast<std::size_t>(sqlite_allocator.xRoundup(kPageBytes + header));
    auto made = std::make_unique<PageSlots>(std::move(block), slot);
    static sqlite3_mem_methods methods{page_malloc, page_free,     page_realloc, page_size_of,
                                       page_roundup, page_init, page_shutdown, nullptr};
    page_slots = made.get();
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
      page_slots = nullptr;
      return false;
    }
    made.release();  // SQLite's for as long as the process runs
    return true;
  }();
  (void)done;
}

std::size_t populated_page_slots_in_use() { return page_slots ? page_slots->in_use() : 0; }

}  // namespace qb::sqlite
