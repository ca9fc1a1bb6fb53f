// The heap of a process that serves for a long time, given back to the system once work is done.
// Left to itself the allocator keeps what was freed for reuse: blocks it took for large buffers
// (the answers of a pull, made on many threads) stay in each thread's arena, and the resident
// memory of a server gone idle stays at its busiest.
#pragma once

namespace qb {

// From now on blocks of kOwnMappingBytes and more are mapped on their own and unmapped when
// freed, instead of the allocator raising that size as large blocks come and go and keeping them
// in the arenas, whose free tops it never trims. Once, at the start of a long-running process.
inline constexpr int kOwnMappingBytes = 1 << 20;
void map_large_blocks_on_their_own();

// From now on the threads share at most kServingArenas arenas. Left to itself the allocator
// gives each of the many threads of a busy server one of its own, up to eight per processor; each
// keeps the memory its thread's work left scattered in it, which no trim gives back, and a server
// gone idle stays near its busiest. Once, at the start of a long-running process.
inline constexpr int kServingArenas = 2;
void share_few_arenas();

// Returns the free pages of every arena to the system; what is in use stays where it is. Takes a
// few milliseconds over a large heap: for a pool thread, once work is done.
void return_free_heap_memory();

}  // namespace qb
