// Where SQLite keeps the pages it caches. Each page a connection caches is fresh memory, and a
// process reading a few megabytes of a database (the recall digest, on every prompt) faults in
// hundreds of pages one at a time, each fault dear on a virtual machine. Allocations of a page
// cache line's size come instead from one block made present in growing steps as its slots are
// handed out (GrowingMemory: a short command pays for the few pages it caches, a large reader
// gets huge pages); past the block, and for every other size, SQLite's own allocator serves as
// before. A server gives the block's free part back once idle (return_free_page_memory).
// SQLite's page cache itself is left as it is: how many pages a connection keeps is unchanged.
// Its small allocations (the parsed schema, statements) come from SmallBlocks, ahead of both.
#pragma once

#include <cstddef>

namespace qb::sqlite {

// Puts the block and the small blocks in front of SQLite's allocator; only before SQLite starts
// (later it changes nothing). Once per process.
void use_own_sqlite_memory();
// Gives the system back the block's memory above its highest slot in use. Slots are handed out
// lowest first, so once a busy spell's connections have closed that is nearly all it grew by.
// Costs a system call: for a long-running process gone idle, not after every connection.
void return_free_page_memory();
// How many of the block's slots are in use now, and how many of its bytes are present (0 without
// the block): for checks.
std::size_t populated_page_slots_in_use();
std::size_t populated_page_bytes();
// How many small blocks SQLite holds now: for checks.
std::size_t small_blocks_in_use();

}  // namespace qb::sqlite
