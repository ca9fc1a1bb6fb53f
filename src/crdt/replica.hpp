// The store replica's document: the fixed first change every device starts from, opening
// and saving `replica.automerge`, the map helpers export uses, and the sync message layer
// between a replica and the bytes of the sync exchange.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.hpp"
#include "crdt/sync.hpp"
#include "platform/error.hpp"

namespace qb::crdt {

// The maps of the document root, in the order the first change creates them: the nine synced
// tables, then the device map.
inline constexpr std::array<std::string_view, 10> kRootMaps = {
    "goals",    "tasks",         "task_deps", "criteria", "attempts",
    "patterns", "goal_patterns", "episodes",  "test_runs", "devices"};

// The actor of the first change (15 ASCII bytes and a zero byte).
inline constexpr std::string_view kRootActor{"wendlemoor-root\0", 16};

struct Replica {
  Document doc;
  std::filesystem::path path;  // empty: saving does nothing

  // What the file at `path` holds of `doc`, as opened or last saved: its first `saved_changes`
  // changes in its first `saved_bytes` bytes (what follows is a cut-off append), of which the
  // document chunk it starts with takes `base_bytes`; and whether its index names it.
  uint64_t saved_bytes = 0;
  size_t saved_changes = 0;
  uint64_t base_bytes = 0;
  bool indexed = false;
  uint64_t file_dev = 0, file_ino = 0;  // the file they describe
};

// A new document holding only the first change (the same bytes on every device), with a
// fresh random actor for everything after it.
Document fresh_document();

// Changes that stand for what a device knew of a history it no longer holds, made with as little
// weight as they can have: an actor of 8 zero bytes, which sorts below any random one, and 8 bytes
// of the SHA-256 of `identity` (the same identity gives the same actor on every device).
std::string weightless_actor(std::string_view identity);
// A change beside the first change alone, concurrent with every other: `edit` writes it into a
// fresh document, under weightless_actor(identity), and it is applied to `doc`. Its ops count from
// the first after the root maps, so at every key it writes any other change's op wins over it. The
// same identity and edits make the same change on every device.
void apply_beside_first_change(Document& doc, std::string_view identity, const std::function<void(Document&)>& edit);

// A replica file that is there and reads, but does not load as a document ("loading {path}").
class DamagedReplica : public Error {
 public:
  explicit DamagedReplica(Error e) : Error(std::move(e)) {}
};

// Opens the replica file; a missing file gives the fresh document (nothing is written). When
// the index beside it names the file as it is, the document is opened from the index (its ops
// are read only when needed); a file whose last append was cut off opens as it was before that
// append when the index names the part before it. Errors: "reading {path}", and DamagedReplica
// ("loading {path}" over the cause).
Replica open_replica(const std::filesystem::path& path);

// A replica file that could not be loaded, and what to put in its place.
struct Salvaged {
  // Not saved yet: the changes of the file's longest readable beginning (its document chunk and
  // the whole change chunks after it that load with it), or the fresh document when none reads.
  Replica replica;
  std::filesystem::path kept;  // the damaged file, copied beside it (empty for a missing file)
  // What the index beside the file last showed of it (the root and the device map), when the
  // index reads; only those maps can be asked of it.
  std::optional<Document> shown;
};
// For a replica file that cannot be loaded: keeps a copy beside it as "{name}.damaged-{unix
// seconds}" (one of the same second replaced) and gives what to save in its place. The file
// itself is left until that save replaces it. Errors: those of reading the file and of the copy.
Salvaged salvage_replica(const std::filesystem::path& path);

// The same for a replica file that is gone: the fresh document in its place, no copy, and what
// the index beside it last showed.
Salvaged salvage_missing_replica(const std::filesystem::path& path);
// Whether the index of the replica at `path` is there (the replica was saved here once).
bool replica_index_exists(const std::filesystem::path& path);

// A document's bytes as Document::save() gave them, for the version they were made at.
struct EncodedDocument {
  uint64_t version = 0;
  std::string bytes;
};

// Saves the document: nothing when the file holds all of it already, else the changes it lacks
// appended to it as change chunks (cutting off what a failed append left) and flushed, or, when
// those would outgrow the document chunk the file starts with (or the file is not the one
// opened), the whole document written to the path with its extension replaced by "tmp" and
// renamed over the path. Then the index beside it ("replica.index") names the new file. Nothing
// when the path is empty. A whole write takes `encoded` when it is of the document's version now
// (encoded ahead, say while the document was only read elsewhere) instead of encoding it again.
void save_replica(Replica& replica, std::optional<EncodedDocument> encoded = std::nullopt);
// Whether save_replica would write the whole document (not append to the file nor leave it).
// Commits any open change.
bool saves_whole(Replica& replica);

// The index file of a replica: its path with the extension replaced by "index".
std::filesystem::path replica_index_path(const std::filesystem::path& path);

// The map at `key` of `parent`, creating an empty one when the key is absent or holds
// anything else.
ObjId map_at(Document& doc, ObjId parent, std::string_view key);
// The string at `key`, or nothing when the key is absent or holds anything but a string.
std::optional<std::string> text_at(const Document& doc, ObjId map, std::string_view key);

// The next sync message for this peer, or nothing.
std::optional<std::string> generate_sync_message(Replica& replica, SyncState& state);
// Decodes and applies a sync message. Errors: "decoding sync message" over the decoder's
// error (malformed bytes, a change a document could not hold, claims beyond the decode
// limits); the document's own errors (a change that does not fit its history) unchanged. On
// error document and state are unchanged.
void receive_sync_message(Replica& replica, SyncState& state, std::string_view message);

}  // namespace qb::crdt
