/*
 * Keeps the library's SQLite catalogue: the collections, the files they list, and what is known
 * about each content. open_library_db prepares the database, and the other functions run their
 * statements on the connection held in `Library`. Files and contents meet by SHA-256, so indexing
 * results and pack places are stored once per content however many collections list it.
 * store_chunks fills the chunk and full-text tables; vector_candidates and fts_matches return
 * chunk row ids from them, which read_chunk turns into text. upsert_collection, store_chunks and
 * record_packed_blobs each write in one transaction, so other connections see their changes whole
 * or not at all.
 */
#include "library/catalogue.hpp"

#include <sqlite3.h>

#include "core/data_dir.hpp"
#include "core/embed/embedder.hpp"
#include "platform/error.hpp"
#include "platform/json/string_list.hpp"

namespace qb::library {

namespace fs = std::filesystem;
using sqlite::Value;

namespace {

// Run at each open: IF NOT EXISTS leaves existing tables as they are, so a column added here does
// not reach a database that already has the table. chunks_fts is an external-content table: it
// holds only the index and takes the text from `chunks` by row id, and no trigger fills it, so
// whoever inserts a chunk must insert its entry too.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS collections ( id TEXT PRIMARY KEY, manifest TEXT NOT NULL, source TEXT, pending INTEGER NOT NULL DEFAULT 0, version_key TEXT );
CREATE TABLE IF NOT EXISTS files ( collection TEXT NOT NULL, path TEXT NOT NULL, sha256 TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (collection, path) );
CREATE INDEX IF NOT EXISTS files_sha ON files(sha256);
CREATE TABLE IF NOT EXISTS indexed ( sha256 TEXT PRIMARY KEY, state TEXT NOT NULL );
CREATE TABLE IF NOT EXISTS chunks ( id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL, n INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, text TEXT NOT NULL, emb BLOB NOT NULL, UNIQUE (sha256, n) );
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, content='chunks', content_rowid='id');
CREATE TABLE IF NOT EXISTS uploaded ( key TEXT PRIMARY KEY );
CREATE TABLE IF NOT EXISTS seen_versions ( key TEXT PRIMARY KEY );
CREATE TABLE IF NOT EXISTS packed_blobs ( sha256 TEXT PRIMARY KEY, pack TEXT NOT NULL, offset INTEGER NOT NULL, size INTEGER NOT NULL );
)sql";

Manifest manifest_column(const sqlite::Stmt& row) { return read_manifest_text(row.text_view(0)); }

std::vector<float> emb_column(const sqlite::Stmt& row, int column) {
  return core::embed::blob_to_vec(row.blob(column));
}

// SQLite integers are signed. The cast undoes the one made when writing, so even a count above
// 2^63 - 1 comes back intact, though SQL itself would see it as negative.
uint64_t u64_column(const sqlite::Stmt& row, int column) { return static_cast<uint64_t>(row.int64(column)); }

// Tells only whether there is a row; callers select the constant 1 so that first_int64 has a
// number to read.
bool exists(Library& lib, std::string_view sql, std::string_view key) {
  return sqlite::query_optional(lib.db, sql, {Value(key)}, sqlite::first_int64).has_value();
}

}  // namespace

sqlite::Db open_library_db(const fs::path& path) {
  if (path.has_parent_path()) core::create_folders(path.parent_path());
  // SQLite reads the file at its first statement: a damaged one fails below, named as well.
  std::optional<sqlite::Db> db;
  // The optional lets the constructor run inside the try, so its failure carries the path too,
  // while the connection outlives the block.
  try {
    // NOMUTEX leaves out SQLite's locking of the connection, so two threads must not use it at the
    // same time.
    db.emplace(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    // Set before the WAL switch and the schema, since both can meet a lock held by another process
    // and should wait for it rather than fail.
    db->set_busy_timeout(std::chrono::milliseconds(5000));
    db->switch_to_wal();
    db->exec(kSchema);
  } catch (Error& e) {
    e.context(fmt::format("open {}", path.string()));
    throw;
  }
  return std::move(*db);
}

// Replaces the collection's row and its whole file list. An absent `source` or `version_key` keeps
// the stored value through COALESCE, while the manifest and `pending` are overwritten each time.
// The old file rows go first so that dropped paths disappear: with a and b stored, a manifest of a
// and c leaves a and c.
void upsert_collection(Library& lib, const Manifest& manifest, const std::optional<std::string>& source,
                       bool pending, const std::optional<std::string>& version_key) {
  // Takes the write lock at once: a deferred transaction that meets another writer at its first
  // write fails without waiting for the busy time-out.
  sqlite::Transaction tx(lib.db, sqlite::TxMode::write);
  lib.db.execute("DELETE FROM files WHERE collection = ?1", {Value(manifest.collection)});
  lib.db.execute(
      "INSERT INTO collections (id, manifest, source, pending, version_key) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET manifest = excluded.manifest, source = COALESCE(excluded.source, "
      "collections.source), pending = excluded.pending, version_key = COALESCE(excluded.version_key, "
      "collections.version_key)",
      {Value(manifest.collection), Value(manifest_text(manifest)), Value(source), Value(pending), Value(version_key)});
  // A path listed twice in the manifest replaces its earlier row, so the last entry counts.
  sqlite::Stmt insert(lib.db, "INSERT OR REPLACE INTO files (collection, path, sha256, size) VALUES (?1, ?2, ?3, ?4)");
  for (const FileEntry& entry : manifest.files) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bind_all({Value(manifest.collection), Value(entry.path), Value(entry.sha256),
                     Value(static_cast<int64_t>(entry.size))});
    insert.step();
  }
  tx.commit();
}

// Hands out the manifest of a deleted collection as well; collection_manifest is the variant that
// hides it.
std::optional<Manifest> stored_manifest(Library& lib, std::string_view id) {
  return sqlite::query_optional(lib.db, "SELECT manifest FROM collections WHERE id = ?1", {Value(id)},
                                manifest_column);
}

// An unknown id and a manifest without a team both end as nothing: the first yields no row, the
// second a NULL column.
std::optional<std::string> collection_team(Library& lib, std::string_view id) {
  std::optional<std::string> team;
  sqlite::for_each_row(lib.db, "SELECT json_extract(manifest, '$.team') FROM collections WHERE id = ?1", {Value(id)},
                       [&](const sqlite::Stmt& row) { team = row.opt_text(0); });
  return team;
}

std::optional<std::string> collection_team(Library& lib, std::string_view id, CollectionTeams& known) {
  // SQLite's data_version moves with every commit of another connection, this process's or not.
  const int64_t version = sqlite::Stmt(lib.db, "PRAGMA data_version").one_int64();
  if (version != known.data_version) {
    known.teams.clear();
    known.data_version = version;
  }
  auto it = known.teams.find(id);
  // An answer of nothing is remembered too, so a collection without a team is not queried again
  // until the version moves.
  if (it == known.teams.end()) it = known.teams.emplace(std::string(id), collection_team(lib, id)).first;
  return it->second;
}

// Element i of the result answers for sha256s[i]: true when at least one collection listing that
// content belongs to `team`. A collection without a team cannot match, as an empty optional equals
// no text, not even an empty one.
std::vector<bool> team_lists_contents(Library& lib, std::span<const std::string_view> sha256s, std::string_view team,
                                      CollectionTeams& known) {
  // One snapshot: the database's locks are taken and let go once rather than for each statement.
  sqlite::Transaction read(lib.db, sqlite::TxMode::read);
  std::vector<bool> listed(sha256s.size(), false);
  for (size_t i = 0; i < sha256s.size(); ++i) {
    for (const auto& [collection, path] : files_with_hash(lib, sha256s[i], std::nullopt)) {
      if (collection_team(lib, collection, known) == team) {
        listed[i] = true;
        break;
      }
    }
  }
  read.commit();
  return listed;
}

std::optional<Manifest> collection_manifest(Library& lib, std::string_view id) {
  auto manifest = stored_manifest(lib, id);
  if (manifest && manifest->deleted) return std::nullopt;
  return manifest;
}

// Deleted collections are included here and in pending_manifests, unlike in collection_summaries.
std::vector<Manifest> all_manifests(Library& lib) {
  return sqlite::query_rows(lib.db, "SELECT manifest FROM collections ORDER BY id", {}, manifest_column);
}

std::vector<Manifest> pending_manifests(Library& lib) {
  return sqlite::query_rows(lib.db, "SELECT manifest FROM collections WHERE pending = 1 ORDER BY id", {},
                            manifest_column);
}

std::vector<CollectionSummary> collection_summaries(Library& lib) {
  std::vector<CollectionSummary> out;
  sqlite::for_each_row(lib.db, "SELECT manifest, source, pending FROM collections ORDER BY id", {},
                       [&](const sqlite::Stmt& row) {
                         Manifest m = manifest_column(row);
                         if (m.deleted) return;
                         CollectionSummary s{m.collection, m.title, m.author, m.created_at, m.files.size(), 0,
                                             row.opt_text(1), row.int64(2) == 1};
                         // The count and the bytes come from the manifest, not the files table:
                         // files of 10 and 20 bytes give 2 and 30, and a content listed at two
                         // paths counts twice.
                         for (const FileEntry& f : m.files) s.bytes += f.size;
                         out.push_back(std::move(s));
                       });
  return out;
}

std::optional<std::string> collection_source(Library& lib, std::string_view id) {
  auto row = sqlite::query_optional(lib.db, "SELECT source FROM collections WHERE id = ?1", {Value(id)},
                                    [](const sqlite::Stmt& r) { return r.opt_text(0); });
  // Two optionals are folded into one: the outer is empty for an unknown id, the inner for a
  // collection whose source is NULL.
  return row ? *row : std::nullopt;
}

// The left join keeps a file whose content has no `indexed` row yet. Its state is then NULL, which
// gives false just as the state 'none' does.
std::optional<FileEntry> file_entry(Library& lib, std::string_view collection, std::string_view path) {
  return sqlite::query_optional(
      lib.db,
      "SELECT f.path, f.sha256, f.size, i.state FROM files f LEFT JOIN indexed i ON i.sha256 = f.sha256 "
      "WHERE f.collection = ?1 AND f.path = ?2",
      {Value(collection), Value(path)}, [](const sqlite::Stmt& row) {
        return FileEntry{row.text(0), row.text(1), u64_column(row, 2), row.opt_text(3) == "indexed"};
      });
}

// Without a collection, ?2 is NULL and the condition lets rows of every collection through;
// vector_candidates and files_by_path use the same form.
std::vector<std::pair<std::string, std::string>> files_with_hash(Library& lib, std::string_view sha256,
                                                                 const std::optional<std::string>& collection) {
  // Asked once per file of a transfer, on both sides: the statement stays prepared.
  sqlite::CachedStmt cached(lib.db,
                            "SELECT collection, path FROM files WHERE sha256 = ?1 AND (?2 IS NULL OR collection = ?2) "
                            "ORDER BY collection, path");
  sqlite::Stmt& st = cached.get();
  st.bind_all({Value(sha256), Value(collection)});
  std::vector<std::pair<std::string, std::string>> rows;
  while (st.step()) rows.emplace_back(st.text(0), st.text(1));
  return rows;
}

// The hashes travel as one JSON array that json_each unfolds, so their number does not run into
// SQLite's limit on parameters. DISTINCT names a collection once even when it has the content at
// several paths, and a hash that no file has gets no key in the map.
std::map<std::string, std::vector<std::string>> collections_with_hashes(Library& lib,
                                                                        const std::vector<std::string>& hashes) {
  std::map<std::string, std::vector<std::string>> found;
  if (hashes.empty()) return found;
  std::string list;
  write_string_list(list, hashes);
  sqlite::for_each_row(lib.db,
                       "SELECT DISTINCT sha256, collection FROM files WHERE sha256 IN (SELECT value FROM json_each(?1)) "
                       "ORDER BY sha256, collection",
                       {Value(std::move(list))},
                       [&](const sqlite::Stmt& row) { found[row.text(0)].push_back(row.text(1)); });
  return found;
}

// No row means nothing has been decided about the content yet; a row with a state other than
// 'indexed' means it was marked as having no index.
IndexState index_state(Library& lib, std::string_view sha256) {
  auto state = sqlite::query_optional(lib.db, "SELECT state FROM indexed WHERE sha256 = ?1", {Value(sha256)},
                                      sqlite::first_text);
  if (!state) return IndexState::Absent;
  return *state == "indexed" ? IndexState::Indexed : IndexState::NotIndexed;
}

// An existing row wins, so content already indexed is not turned back to 'none'.
void mark_not_indexed(Library& lib, std::string_view sha256) {
  lib.db.execute("INSERT OR IGNORE INTO indexed (sha256, state) VALUES (?1, 'none')", {Value(sha256)});
}

void store_chunks(Library& lib, std::string_view sha256, const std::vector<Chunk>& chunks) {
  sqlite::Transaction tx(lib.db, sqlite::TxMode::write);
  // Inserting the state row claims the content. When no row changes, the content already has a
  // state, be it 'indexed' or 'none', and its chunks are left alone. The claim is committed
  // together with the chunks, so another connection never finds 'indexed' with only part of them.
  // An empty chunk list still marks the content as indexed.
  if (lib.db.execute("INSERT OR IGNORE INTO indexed (sha256, state) VALUES (?1, 'indexed')", {Value(sha256)}) == 0) {
    tx.commit();
    return;
  }
  sqlite::Stmt chunk(lib.db,
                     "INSERT OR IGNORE INTO chunks (sha256, n, start_line, end_line, text, emb) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  sqlite::Stmt fts(lib.db, "INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)");
  for (const Chunk& c : chunks) {
    chunk.reset();
    chunk.bind_all({Value(sha256), Value(static_cast<int64_t>(c.n)), Value(static_cast<int64_t>(c.start_line)),
                    Value(static_cast<int64_t>(c.end_line)), Value(c.text),
                    Value(sqlite::Blob(core::embed::vec_to_blob(c.emb)))});
    chunk.step();
    // An ignored duplicate leaves the last row id of an earlier insert: only a new row gets an
    // entry, so the full-text index never points at another chunk.
    if (sqlite3_changes(lib.db.handle()) == 0) continue;
    fts.reset();
    // The chunk's row id becomes the id of its full-text entry, which fts_matches joins on. It has
    // to be read here, before the step below makes an insert of its own.
    fts.bind_all({Value(lib.db.last_insert_rowid()), Value(c.text)});
    fts.step();
  }
  tx.commit();
}

std::vector<Chunk> chunks_of(Library& lib, std::string_view sha256) {
  return sqlite::query_rows(lib.db,
                            "SELECT n, start_line, end_line, text, emb FROM chunks WHERE sha256 = ?1 ORDER BY n",
                            {Value(sha256)}, [](const sqlite::Stmt& row) {
                              return Chunk{u64_column(row, 0), u64_column(row, 1), u64_column(row, 2), row.text(3),
                                           emb_column(row, 4)};
                            });
}

// Counts only chunks whose content some file still lists. upsert_collection removes file rows but
// not chunks, so those of a dropped content stay stored and count again once a file lists it. A
// content in three collections counts once.
int64_t chunk_count(Library& lib) {
  return sqlite::query_one(lib.db, "SELECT COUNT(*) FROM chunks WHERE sha256 IN (SELECT sha256 FROM files)", {},
                           sqlite::first_int64);
}

bool is_uploaded(Library& lib, std::string_view key) {
  return exists(lib, "SELECT 1 FROM uploaded WHERE key = ?1", key);
}

void mark_uploaded(Library& lib, std::string_view key) {
  lib.db.execute("INSERT OR IGNORE INTO uploaded (key) VALUES (?1)", {Value(key)});
}

// `pack` is the bare file name, without its folder. BlobPack::record links the file before calling
// this, so a place is not visible before its pack has a name. A content recorded earlier is given
// its new place.
void record_packed_blobs(Library& lib, std::string_view pack, const std::vector<PackedBlob>& blobs) {
  sqlite::Transaction tx(lib.db, sqlite::TxMode::write);
  for (const PackedBlob& b : blobs)
    lib.db.execute("INSERT OR REPLACE INTO packed_blobs (sha256, pack, offset, size) VALUES (?1, ?2, ?3, ?4)",
                   {Value(b.sha256), Value(pack), Value(static_cast<int64_t>(b.offset)),
                    Value(static_cast<int64_t>(b.size))});
  tx.commit();
}

std::optional<PackedPlace> packed_blob(Library& lib, std::string_view sha256) {
  return sqlite::query_optional(lib.db, "SELECT pack, offset, size FROM packed_blobs WHERE sha256 = ?1",
                                {Value(sha256)}, [](const sqlite::Stmt& row) {
                                  return PackedPlace{row.text(0), u64_column(row, 1), u64_column(row, 2)};
                                });
}

bool is_version_seen(Library& lib, std::string_view key) {
  return exists(lib, "SELECT 1 FROM seen_versions WHERE key = ?1", key);
}

void mark_version_seen(Library& lib, std::string_view key) {
  lib.db.execute("INSERT OR IGNORE INTO seen_versions (key) VALUES (?1)", {Value(key)});
}

// Overwrites the stored version key, where upsert_collection could keep it. The key is marked as
// seen even when no collection has this id.
void mark_collection_synced(Library& lib, std::string_view id, std::string_view version_key) {
  lib.db.execute("UPDATE collections SET pending = 0, version_key = ?2 WHERE id = ?1", {Value(id), Value(version_key)});
  mark_version_seen(lib, version_key);
}

// EXISTS instead of a join yields each chunk once: a content of 2 chunks listed at 3 paths gives 2
// candidates, where a join would give 6. The embeddings of all matching chunks are loaded into
// memory, and ranking them is left to the caller.
std::vector<VectorCandidate> vector_candidates(Library& lib, const std::optional<std::string>& collection) {
  return sqlite::query_rows(lib.db,
                            "SELECT c.id, c.sha256, c.emb FROM chunks c WHERE EXISTS (SELECT 1 FROM files f "
                            "WHERE f.sha256 = c.sha256 AND (?1 IS NULL OR f.collection = ?1))",
                            {Value(collection)}, [](const sqlite::Stmt& row) {
                              return VectorCandidate{row.int64(0), row.text(1), emb_column(row, 2)};
                            });
}

// bm25 gives better matches lower numbers, so ascending order puts the best first and the limit
// cuts the weakest. `match` is read as an FTS5 query expression, so quoting is the caller's part
// and a malformed expression is an SQLite error.
std::vector<std::pair<int64_t, std::string>> fts_matches(Library& lib, const std::string& match, int64_t limit) {
  return sqlite::query_rows(lib.db,
                            "SELECT c.id, c.sha256 FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid "
                            "WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts) LIMIT ?2",
                            {Value(match), Value(limit)},
                            [](const sqlite::Stmt& row) { return std::pair{row.int64(0), row.text(1)}; });
}

std::vector<PathMatch> files_by_path(Library& lib, std::string_view word, const std::optional<std::string>& collection,
                                     int64_t limit) {
  // The LIKE wildcards and the escape sign itself are escaped so that `word` is matched literally:
  // a_b becomes the pattern %a\_b%, which does not find axb. An empty word gives %%, which matches
  // every path; shorter paths come first, so the limit drops the longest.
  std::string escaped;
  for (char ch : word) {
    if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
    escaped += ch;
  }
  return sqlite::query_rows(lib.db,
                            "SELECT collection, path, sha256 FROM files WHERE path LIKE ?1 ESCAPE '\\' "
                            "AND (?2 IS NULL OR collection = ?2) ORDER BY length(path) LIMIT ?3",
                            {Value("%" + escaped + "%"), Value(collection), Value(limit)},
                            [](const sqlite::Stmt& row) { return PathMatch{row.text(0), row.text(1), row.text(2)}; });
}

// Takes a row id as vector_candidates and fts_matches return it. The embedding is not read, since
// StoredChunk carries only the text and its position.
StoredChunk read_chunk(Library& lib, int64_t id) {
  return sqlite::query_one(lib.db, "SELECT sha256, n, start_line, end_line, text FROM chunks WHERE id = ?1",
                           {Value(id)}, [](const sqlite::Stmt& row) {
                             return StoredChunk{row.text(0), u64_column(row, 1), u64_column(row, 2),
                                                u64_column(row, 3), row.text(4)};
                           });
}

}  // namespace qb::library
