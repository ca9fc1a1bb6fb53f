// sqlite-vec, the vector search extension (vec0 tables). Its shared object is carried inside
// the executable and registered once per process as an automatic extension, so every SQLite
// connection opened afterwards has vec0.
#pragma once

namespace qb::sqlite {

// Registers sqlite-vec for all later connections; safe to call many times and from many
// threads (the work happens once). Throws when the extension cannot be loaded.
void register_vec();

}  // namespace qb::sqlite
