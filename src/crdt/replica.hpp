// The store replica's document: the fixed first change every device starts from, opening
// and saving `replica.automerge`, the map helpers export uses, and the sync message layer
// between a replica and the bytes of the sync exchange.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.hpp"
#include "crdt/sync.hpp"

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
};

// A new document holding only the first change (the same bytes on every device), with a
// fresh random actor for everything after it.
Document fresh_document();

// Opens the replica file; a missing file gives the fresh document (nothing is written).
// Errors: "reading {path}", "loading {path}" over the cause.
Replica open_replica(const std::filesystem::path& path);

// Writes the whole document to the path with its extension replaced by "tmp", then renames
// it over the path. Nothing when the path is empty.
void save_replica(Replica& replica);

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
