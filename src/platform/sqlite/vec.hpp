// sqlite-vec, the vector search extension (vec0 tables). Its shared object is carried inside
// the executable and enabled connection by connection, when a connection first needs it: most
// short commands never touch a vec0 table and do not pay for loading it.
#pragma once

namespace qb::sqlite {

class Db;

// Enables vec0 on `db`. The first call in the process loads the shared object (safe from many
// threads); enabling it again on a connection is harmless. Throws when it cannot be loaded.
void enable_vec(Db& db);

}  // namespace qb::sqlite
