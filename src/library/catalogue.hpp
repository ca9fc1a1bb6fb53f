// The catalogue: every statement on library.db lives here. Collections with their manifests and
// file rows, the chunks of each content with their embeddings and full-text entries, and the
// bookkeeping of what was uploaded to or seen from the team. Lookups that find nothing give
// nothing, false or an empty list; SQLite's errors pass up as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/library.hpp"
#include "library/manifest.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::library {

struct Chunk {
  uint64_t n = 0;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  std::string text;
  std::vector<float> emb;
  bool operator==(const Chunk&) const = default;
};

struct CollectionSummary {
  std::string id;
  std::string title;
  std::string author;
  std::string updated_at;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::optional<std::string> source;
  bool pending = false;
};

enum class IndexState { Indexed, NotIndexed, Absent };

// Opens (creating when missing) the database at `path`: busy time-out 5 s, WAL journal, every
// table created when missing (existing ones are used as they stand). Errors: "open {path}" over
// SQLite's error, that of the open or of the set-up ("file is not a database", found when the
// journal mode is set, or a schema that fails).
sqlite::Db open_library_db(const std::filesystem::path& path);

// Replaces the collection's manifest and file rows in one transaction; an absent `source` or
// `version_key` keeps the stored one, `pending` is always written.
void upsert_collection(Library& lib, const Manifest& manifest, const std::optional<std::string>& source,
                       bool pending, const std::optional<std::string>& version_key);
// As stored, deleted ones included.
std::optional<Manifest> stored_manifest(Library& lib, std::string_view id);
// Nothing for a deleted collection.
std::optional<Manifest> collection_manifest(Library& lib, std::string_view id);
// The team a stored collection (deleted or not) belongs to, without reading its whole manifest;
// nothing when the collection is unknown or belongs to no team.
std::optional<std::string> collection_team(Library& lib, std::string_view id);
// The teams of collections as collection_team gives them, remembered for one open library that
// only reads, until another connection commits to the database: a run of file requests reads a
// collection's manifest once, not once per file.
struct CollectionTeams {
  int64_t data_version = -1;
  std::map<std::string, std::optional<std::string>, std::less<>> teams;
};
std::optional<std::string> collection_team(Library& lib, std::string_view id, CollectionTeams& known);
// For each of `sha256s`, in their order, whether a file with that content lies in a collection of
// `team` (collection_team remembered in `known`): the file rows and the teams in one read of the
// database, for the files a teammate asks for.
std::vector<bool> team_lists_contents(Library& lib, std::span<const std::string_view> sha256s, std::string_view team,
                                      CollectionTeams& known);
// Ascending id, deleted ones included.
std::vector<Manifest> all_manifests(Library& lib);
std::vector<Manifest> pending_manifests(Library& lib);
// Live collections, ascending id.
std::vector<CollectionSummary> collection_summaries(Library& lib);
// The folder a collection was added from on this device; nothing for one that only came from
// the team (or no such collection).
std::optional<std::string> collection_source(Library& lib, std::string_view id);
std::optional<FileEntry> file_entry(Library& lib, std::string_view collection, std::string_view path);
// (collection, path) of every file with that content, by collection then path.
std::vector<std::pair<std::string, std::string>> files_with_hash(Library& lib, std::string_view sha256,
                                                                 const std::optional<std::string>& collection);
// The collections that list each of `hashes`, by collection id; a hash no collection lists is
// absent. One query for a run of contents rather than one per content.
std::map<std::string, std::vector<std::string>> collections_with_hashes(Library& lib,
                                                                        const std::vector<std::string>& hashes);
IndexState index_state(Library& lib, std::string_view sha256);
// Records a content that was looked at and has no chunks; a hash keeps its first state.
void mark_not_indexed(Library& lib, std::string_view sha256);
// Stores a content's chunks with their full-text entries and the state "indexed", all in one
// transaction, once: a hash that already has a state gets nothing more.
void store_chunks(Library& lib, std::string_view sha256, const std::vector<Chunk>& chunks);
// Ascending n.
std::vector<Chunk> chunks_of(Library& lib, std::string_view sha256);
// Chunks whose content some file of some collection holds.
int64_t chunk_count(Library& lib);
bool is_uploaded(Library& lib, std::string_view key);
void mark_uploaded(Library& lib, std::string_view key);
// Small contents kept packed (see blobs.hpp): each one's place in its pack, recorded in one
// transaction once the pack is named; a content recorded before takes its new place.
struct PackedBlob {
  std::string sha256;
  uint64_t offset = 0;
  uint64_t size = 0;
};
void record_packed_blobs(Library& lib, std::string_view pack, const std::vector<PackedBlob>& blobs);
struct PackedPlace {
  std::string pack;  // the pack's file name in the blob folder's packs
  uint64_t offset = 0;
  uint64_t size = 0;
};
std::optional<PackedPlace> packed_blob(Library& lib, std::string_view sha256);
bool is_version_seen(Library& lib, std::string_view key);
void mark_version_seen(Library& lib, std::string_view key);
// After an upload: not pending, the version's key, and the key seen so a download skips it.
void mark_collection_synced(Library& lib, std::string_view id, std::string_view version_key);

// ---- search reads ----
struct VectorCandidate {
  int64_t id = 0;
  std::string sha256;
  std::vector<float> emb;
};
// Chunks whose content a file (of the collection, when given) holds; in SQLite's order.
std::vector<VectorCandidate> vector_candidates(Library& lib, const std::optional<std::string>& collection);
// Best first by bm25, for an FTS5 expression; all collections.
std::vector<std::pair<int64_t, std::string>> fts_matches(Library& lib, const std::string& match, int64_t limit);
struct PathMatch {
  std::string collection;
  std::string path;
  std::string sha256;
};
// Files whose path holds `word` (ASCII case ignored, "%" and "_" literal), shortest first.
std::vector<PathMatch> files_by_path(Library& lib, std::string_view word, const std::optional<std::string>& collection,
                                     int64_t limit);
struct StoredChunk {
  std::string sha256;
  uint64_t n = 0;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  std::string text;
};
// Fails with "query returned no rows" when there is no such chunk.
StoredChunk read_chunk(Library& lib, int64_t id);

}  // namespace qb::library
