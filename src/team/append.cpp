#include "team/append.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"

namespace qb::team {

std::vector<std::string> current_heads(const Log& log) {
  std::unordered_set<std::string_view> followed;
  for (const Entry& e : log.entries) followed.insert(e.after.begin(), e.after.end());
  std::vector<std::string> heads;
  for (const Entry& e : log.entries)
    if (!followed.count(e.id)) heads.push_back(e.id);
  std::sort(heads.begin(), heads.end());
  return heads;
}

Entry append_entry(Log& log, const p2p::SecretKey& key, Op op) {
  Entry entry{log.team, uuid_v4(), now_rfc3339(), member_id(key), current_heads(log), std::move(op), {}};
  sign_entry(entry, key);
  log.entries.push_back(entry);
  const TeamState state = apply_log(log);
  if (state.applied.count(entry.id)) return entry;
  log.entries.pop_back();
  auto it = state.rejected.find(entry.id);
  // An entry the replay never reached (a cycle in the log) has no message of its own.
  throw Error(it != state.rejected.end() ? it->second : "the team log did not accept this change");
}

Log new_team_log(const p2p::SecretKey& key, std::string_view name, std::string_view member_name) {
  const std::string id = uuid_v4();
  Entry entry{id,
              id,
              now_rfc3339(),
              member_id(key),
              {},
              CreateOp{std::string(trim_white_space(name)), std::string(trim_white_space(member_name))},
              {}};
  sign_entry(entry, key);
  return Log{id, {std::move(entry)}};
}

size_t check_member_log(Log& log, std::vector<Entry> received) {
  std::unordered_set<std::string> known;
  for (const Entry& e : log.entries) known.insert(e.id);
  std::vector<Entry*> candidates;
  for (Entry& e : received)
    if (e.team == log.team && !known.count(e.id)) candidates.push_back(&e);
  const std::vector<char> signed_ok =
      check_all(candidates.size(), [&](size_t i) { return verify_entry(*candidates[i]); });
  std::vector<Entry> kept;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (signed_ok[i]) kept.push_back(std::move(*candidates[i]));
  size_t added = 0;
  bool progress = true;
  while (!kept.empty() && progress) {
    progress = false;
    std::vector<Entry> waiting;
    for (Entry& e : kept) {
      if (known.count(e.id)) {
        progress = true;  // a duplicate among the received: dropped
        continue;
      }
      if (std::all_of(e.after.begin(), e.after.end(), [&](const std::string& id) { return known.count(id) > 0; })) {
        known.insert(e.id);
        log.entries.push_back(std::move(e));
        ++added;
        progress = true;
      } else {
        waiting.push_back(std::move(e));
      }
    }
    kept = std::move(waiting);
  }
  return added;
}

size_t drop_strangers_entries(Log& log, size_t from, TeamState& state) {
  auto stranger = [&](const Entry& e) { return find_member_record(state, e.by) == nullptr; };
  std::vector<size_t> candidates;
  for (size_t k = from; k < log.entries.size(); ++k)
    if (stranger(log.entries[k])) candidates.push_back(k);
  if (candidates.empty()) return 0;
  // What the kept entries follow, directly or through others, stays: a fold orders and judges
  // entries by their ancestry.
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t k = 0; k < log.entries.size(); ++k) by_id[log.entries[k].id] = k;
  std::vector<char> kept(log.entries.size(), 0);
  std::vector<size_t> walk;
  for (size_t k = 0; k < log.entries.size(); ++k) {
    if (k < from || !stranger(log.entries[k])) {
      kept[k] = 1;
      walk.push_back(k);
    }
  }
  while (!walk.empty()) {
    const size_t k = walk.back();
    walk.pop_back();
    for (const std::string& before : log.entries[k].after) {
      auto it = by_id.find(before);
      if (it == by_id.end() || kept[it->second]) continue;
      kept[it->second] = 1;
      walk.push_back(it->second);
    }
  }
  size_t dropped = 0;
  for (size_t k : candidates) {
    if (kept[k]) continue;
    state.rejected.erase(log.entries[k].id);
    ++dropped;
  }
  if (dropped == 0) return 0;
  std::vector<Entry> entries;
  entries.reserve(log.entries.size() - dropped);
  for (size_t k = 0; k < log.entries.size(); ++k)
    if (kept[k]) entries.push_back(std::move(log.entries[k]));
  log.entries = std::move(entries);
  return dropped;
}

}  // namespace qb::team
