#include "platform/sqlite/page_cache.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <new>

#include "platform/proc/populated_memory.hpp"

namespace qb::sqlite {

namespace {
// Room for the default cache of one connection (2,000 KiB) and as much again for others.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr int kPageBytes = 4096;  // the page size of every database the program makes
}  // namespace

void use_populated_page_cache() {
  static const bool done = [] {
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
    const int slot = (kPageBytes + header + 7) & ~7;
    std::unique_ptr<PopulatedMemory> block;
    try {
      block = std::make_unique<PopulatedMemory>(kBlockBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    const int slots = static_cast<int>(kBlockBytes / static_cast<std::size_t>(slot));
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, block->data(), slot, slots) != SQLITE_OK) return false;
    block.release();  // SQLite's for as long as the process runs
    return true;
  }();
  (void)done;
}

}  // namespace qb::sqlite
