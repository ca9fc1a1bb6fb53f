/*
 * Passes the two backup records through their own field lists, and picks the sealing key and the
 * next generation from a team's key map. Both choices rest on the same trust test, so a key that
 * may not seal can't raise the signed maximum either. No state is kept: the caller hands in the
 * keys and admins each time.
 */
#include "team/backup_records.hpp"

#include <algorithm>
#include <limits>

#include "platform/error.hpp"
#include "team/backup_file.hpp"
#include "team/signatures.hpp"

namespace qb::team {

void write_backup_header(JsonWriter& w, const BackupHeader& header) { write_json_fields(w, header); }

BackupHeader read_backup_header(JsonCursor& c) { return read_json_fields<BackupHeader>(c); }

void write_snapshot(JsonWriter& w, const Snapshot& snapshot) { write_json_fields(w, snapshot); }

Snapshot read_snapshot(JsonCursor& c) { return read_json_fields<Snapshot>(c); }

bool trusted_backup_key(std::string_view team, const std::string& id, const BackupKey& key,
                        const std::set<std::string>& admins) {
  // `by` is tested before it is dereferenced, and the set lookup spares keys of non-admins the
  // signature check.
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
  // Empty differs from 0: a trusted key of generation 0 makes the next one at least 1.
  std::optional<uint64_t> signed_top;
  for (const auto& [id, key] : keys)
    if (trusted_backup_key(team, id, key, admins)) signed_top = std::max(signed_top.value_or(0), key.generation);
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // The highest generation a record may have and still count: one above the signed ones.
  const uint64_t bound = !signed_top ? 0 : *signed_top == kTop ? kTop : *signed_top + 1;
  std::optional<uint64_t> top = signed_top;
  // With a trusted key at 3 and others at 4 and 900, the bound is 4, 900 is passed over and the
  // result is 5.
  for (const auto& [id, key] : keys)
    if (key.generation <= bound) top = std::max(top.value_or(0), key.generation);
  if (!top) return 0;
  // Adding one here would wrap to 0, ranking the new key below those it replaces.
  if (*top == kTop) throw GenerationLimit();
  return *top + 1;
}

}  // namespace qb::team
