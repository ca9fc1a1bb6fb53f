#include "team/backup_records.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/error.hpp"
#include "team/backup_file.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace {
constexpr std::array<std::string_view, 3> kHeaderFields = {"team", "key", "nonce"};
constexpr std::array<std::string_view, 4> kSnapshotFields = {"team", "name", "entries", "episodes"};
}  // namespace

void write_backup_header(JsonWriter& w, const BackupHeader& header) {
  w.begin_object();
  w.field("team", header.team);
  w.field("key", header.key);
  w.field("nonce", header.nonce);
  w.end_object();
}

BackupHeader read_backup_header(JsonCursor& c) {
  BackupHeader header;
  read_json_record(c, "struct Header", kHeaderFields, 0b111, 3, [&](size_t k) {
    (k == 0 ? header.team : k == 1 ? header.key : header.nonce) = c.string();
  });
  return header;
}

void write_snapshot(JsonWriter& w, const Snapshot& snapshot) {
  w.begin_object();
  w.field("team", snapshot.team);
  w.field("name", snapshot.name);
  w.key("entries");
  w.begin_array();
  for (const Entry& entry : snapshot.entries) write_entry(w, entry);
  w.end_array();
  w.key("episodes");
  w.begin_array();
  for (const memory::Episode& episode : snapshot.episodes) write_episode(w, episode);
  w.end_array();
  w.end_object();
}

Snapshot read_snapshot(JsonCursor& c) {
  Snapshot snapshot;
  read_json_record(c, "struct Snapshot", kSnapshotFields, 0b1111, 4, [&](size_t k) {
    switch (k) {
      case 0: snapshot.team = c.string(); break;
      case 1: snapshot.name = c.string(); break;
      case 2: read_json_array(c, "a sequence", [&] { snapshot.entries.push_back(read_entry(c)); }); break;
      default: read_json_array(c, "a sequence", [&] { snapshot.episodes.push_back(read_episode(c)); });
    }
  });
  return snapshot;
}

bool trusted_backup_key(std::string_view team, const std::string& id, const BackupKey& key,
                        const std::set<std::string>& admins) {
  return key.by && admins.contains(*key.by) && verify_backup_key(team, id, key) && backup_key_looks_random(key);
}

std::optional<std::pair<std::string, BackupKey>> current_key(std::string_view team,
                                                            const std::map<std::string, BackupKey>& keys,
                                                            const std::set<std::string>& admins) {
  const std::pair<const std::string, BackupKey>* best = nullptr;
  for (const auto& item : keys) {
    if (!trusted_backup_key(team, item.first, item.second, admins)) continue;
    // Ids come in ascending order, so a later one of equal generation wins.
    if (!best || item.second.generation >= best->second.generation) best = &item;
  }
  if (!best) return std::nullopt;
  return std::make_pair(best->first, best->second);
}

uint64_t next_key_generation(std::string_view team, const std::map<std::string, BackupKey>& keys,
                             const std::set<std::string>& admins) {
  std::optional<uint64_t> signed_top;
  for (const auto& [id, key] : keys)
    if (trusted_backup_key(team, id, key, admins)) signed_top = std::max(signed_top.value_or(0), key.generation);
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // The highest generation a record may have and still count: one above the signed ones.
  const uint64_t bound = !signed_top ? 0 : *signed_top == kTop ? kTop : *signed_top + 1;
  std::optional<uint64_t> top = signed_top;
  for (const auto& [id, key] : keys)
    if (key.generation <= bound) top = std::max(top.value_or(0), key.generation);
  if (!top) return 0;
  if (*top == kTop) throw Error(std::string(kGenerationLimit));
  return *top + 1;
}

}  // namespace qb::team
