// Where SQLite's page cache keeps its pages. Each page a connection caches is fresh memory,
// and a process reading a few megabytes of a database (the recall digest on every prompt)
// faults in hundreds of pages one at a time, each fault dear on a virtual machine. The pages
// come instead from one block filled at once, as huge pages where the kernel has them; pages
// past the block are allocated as before.
#pragma once

namespace qb::sqlite {

// Gives SQLite the block; only before SQLite starts (later it changes nothing). Once per process.
void use_populated_page_cache();

}  // namespace qb::sqlite
