/*
 * Each function is one glibc malloc call acting on the whole process, its result ignored.
 */
#include "platform/proc/heap.hpp"

#include <malloc.h>

namespace qb {

void map_large_blocks_on_their_own() { ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); }

void share_few_arenas() { ::mallopt(M_ARENA_MAX, kServingArenas); }

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace qb
