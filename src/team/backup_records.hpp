// The records of encrypted team backups beside BackupConf and BackupKey (kept in the team file):
// a backup file's clear-text header line and the snapshot it seals, and the choice of the key
// that seals new backups among those the team's admins signed.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "team/wire.hpp"

namespace qb::team {

struct BackupHeader {
  static constexpr std::string_view json_name = "struct Header";
  std::string team;
  std::string key;    // the key's id, never its material
  std::string nonce;  // 24 bytes, base64url
  bool operator==(const BackupHeader&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("team", team);
    v("key", key);
    v("nonce", nonce);
  }
};

struct Snapshot {
  static constexpr std::string_view json_name = "struct Snapshot";
  std::string team;
  std::string name;
  std::vector<Entry> entries;
  std::vector<memory::Episode> episodes;
  bool operator==(const Snapshot&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("team", team);
    v("name", name);
    v("entries", entries);
    v("episodes", episodes);
  }
};

void write_backup_header(JsonWriter& w, const BackupHeader& header);
BackupHeader read_backup_header(JsonCursor& c);
void write_snapshot(JsonWriter& w, const Snapshot& snapshot);
Snapshot read_snapshot(JsonCursor& c);

// Whether backups of `team` may be sealed with `key`, filed under `id`: it carries the signature
// of one of `admins` (the team's active admins) and its material looks random. Keys arrive from
// any member, so no other key ever seals or is given out as the recovery key.
bool trusted_backup_key(std::string_view team, const std::string& id, const BackupKey& key,
                        const std::set<std::string>& admins);

// Of the trusted keys, the one of the highest generation, the greatest id among equals; none
// when no key is trusted.
std::optional<std::pair<std::string, BackupKey>> current_key(std::string_view team,
                                                            const std::map<std::string, BackupKey>& keys,
                                                            const std::set<std::string>& admins);

inline constexpr std::string_view kGenerationLimit =
    "the team's backup key can't be renewed (generation limit reached)";
// The key can't be renewed: its message is kGenerationLimit.
class GenerationLimit : public Error {
 public:
  GenerationLimit() : Error(std::string(kGenerationLimit)) {}
};
// The generation of the next key: one above the highest of the trusted keys and of the others
// at most one above those (from 0 when no key is trusted), so that a record planted with a far
// higher generation holds no renewal back. Throws GenerationLimit when that would not fit.
uint64_t next_key_generation(std::string_view team, const std::map<std::string, BackupKey>& keys,
                             const std::set<std::string>& admins);

}  // namespace qb::team
