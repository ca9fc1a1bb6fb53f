// The records of encrypted team backups beside BackupConf and BackupKey (kept in the team file):
// a backup file's clear-text header line and the snapshot it seals, and the choice of the key
// that seals new backups.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "team/wire.hpp"

namespace qb::team {

struct BackupHeader {
  std::string team;
  std::string key;    // the key's id, never its material
  std::string nonce;  // 24 bytes, base64url
  bool operator==(const BackupHeader&) const = default;
};

struct Snapshot {
  std::string team;
  std::string name;
  std::vector<Entry> entries;
  std::vector<memory::Episode> episodes;
  bool operator==(const Snapshot&) const = default;
};

void write_backup_header(JsonWriter& w, const BackupHeader& header);
BackupHeader read_backup_header(JsonCursor& c);
void write_snapshot(JsonWriter& w, const Snapshot& snapshot);
Snapshot read_snapshot(JsonCursor& c);

// The key of the highest generation, the greatest id among equals; none for an empty map.
std::optional<std::pair<std::string, BackupKey>> current_key(const std::map<std::string, BackupKey>& keys);

}  // namespace qb::team
