/*
 * Grows, checks and trims a team log, a graph whose entries name their predecessors in `after`. A
 * local change is signed, appended and judged by replaying the whole log; received entries are
 * filtered, verified and added only once their predecessors are present. Refused entries can later
 * be trimmed from the log or from what is sent, but the ancestors of an entry that stays are kept
 * with it.
 */
#include "team/append.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"

namespace qb::team {

// Heads are the entries that no other entry follows: if B and C both follow A, the heads are B and
// C. Sorting makes the result independent of the order in the log.
std::vector<std::string> current_heads(const Log& log) {
  std::unordered_set<std::string_view> followed;
  for (const Entry& e : log.entries) followed.insert(e.after.begin(), e.after.end());
  std::vector<std::string> heads;
  for (const Entry& e : log.entries)
    if (!followed.count(e.id)) heads.push_back(e.id);
  std::sort(heads.begin(), heads.end());
  return heads;
}

Entry append_entry(Log& log, const p2p::SecretKey& key, Op op, const std::set<std::string>& not_after) {
  std::vector<std::string> after = current_heads(log);
  // An excluded head is not replaced by its own predecessors, so excluding every head leaves
  // `after` empty.
  std::erase_if(after, [&](const std::string& id) { return not_after.contains(id); });
  Entry entry{log.team, uuid_v4(), now_rfc3339(), member_id(key), std::move(after), std::move(op), {}};
  sign_entry(entry, key);
  log.entries.push_back(entry);
  // Whether the entry counts depends on the history before it, so the log is replayed with it in
  // place. A refusal takes it out again before the error is thrown.
  const TeamState state = apply_log(log);
  // A join waits for an admin to let it in; the entry stands meanwhile.
  if (state.applied.count(entry.id) || state.pending.count(entry.id)) return entry;
  log.entries.pop_back();
  auto it = state.rejected.find(entry.id);
  // An entry the replay never reached (a cycle in the log) has no message of its own.
  throw Error(it != state.rejected.end() ? it->second : "the team log did not accept this change");
}

Log new_team_log(const p2p::SecretKey& key, std::string_view name, std::string_view member_name) {
  const std::string id = uuid_v4();
  // The first entry's id is also the team id, and it follows nothing, which makes it the only head
  // of the new log.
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

// Adds the acceptable entries of `received` to `log` and returns how many. Cheap tests come first,
// so that signatures are checked for at most `limit` entries.
size_t check_member_log(Log& log, std::vector<Entry> received, size_t limit) {
  std::unordered_set<std::string> known;
  for (const Entry& e : log.entries) known.insert(e.id);
  std::vector<Entry*> candidates;
  for (Entry& e : received) {
    // The limit counts candidates before their signatures are checked, so a badly signed entry
    // uses up a place too.
    if (candidates.size() == limit) break;
    if (e.team == log.team && !known.count(e.id) && entry_within_limits(e)) candidates.push_back(&e);
  }
  const std::vector<char> signed_ok =
      check_all(candidates.size(), [&](size_t i) { return verify_entry(*candidates[i]); });
  std::vector<Entry> kept;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (signed_ok[i]) kept.push_back(std::move(*candidates[i]));
  size_t added = 0;
  // Passes repeat until one changes nothing. With A known and C (after B), B (after A) received in
  // that order, the first pass adds B and the second adds C. Entries whose predecessors never turn
  // up, or that follow each other in a circle, are left out.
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
        // Done before the move empties `e`, and at once, so that entries later in the same pass
        // can follow this one.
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

namespace {

// Whether `state` lets the entry `id` go: refused and never counted while the fold weighed the
// others, or, unless `pending_stay`, a join no admin let in.
bool may_go(const TeamState& state, const std::string& id, bool pending_stay) {
  // Being in `rejected` is not enough to go: only `never_counted` is asked, and `pending` where
  // pending joins may go.
  return state.never_counted.contains(id) || (!pending_stay && state.pending.contains(id));
}

// Which entries of `log` stay: those before `from`, those at `from` on that `stays` keeps, and
// every entry a staying one follows (a fold orders and judges entries by their ancestry).
std::vector<char> staying_entries(const Log& log, size_t from, const std::function<bool(const Entry&)>& stays) {
  std::vector<char> kept(log.entries.size(), 0);
  for (size_t k = 0; k < log.entries.size(); ++k) kept[k] = k < from || stays(log.entries[k]);
  return with_predecessors(log, std::move(kept));
}

}  // namespace

// Walks back from the chosen entries and marks the ancestors found in the log. An entry is marked
// before it is pushed, so it is visited once and a cycle still ends.
std::vector<char> with_predecessors(const Log& log, std::vector<char> chosen,
                                    const std::function<bool(const std::string&)>& passed_over) {
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t k = 0; k < log.entries.size(); ++k) by_id[log.entries[k].id] = k;
  std::vector<size_t> walk;
  for (size_t k = 0; k < chosen.size(); ++k)
    if (chosen[k]) walk.push_back(k);
  while (!walk.empty()) {
    const size_t k = walk.back();
    walk.pop_back();
    for (const std::string& before : log.entries[k].after) {
      auto it = by_id.find(before);
      // A predecessor the log does not hold is skipped. One that is passed over is not marked, and
      // its own ancestors are not reached through it, though an entry chosen from the start stays
      // chosen.
      if (it == by_id.end() || chosen[it->second] || (passed_over && passed_over(before))) continue;
      chosen[it->second] = 1;
      walk.push_back(it->second);
    }
  }
  return chosen;
}

// Removes entries from `log` and their ids from the four collections of `state`, so the two agree
// without another replay. With `from` 2, entries 0 and 1 stay whatever `stays` says, and entry 2
// stays as well if a kept entry 3 follows it.
size_t keep_new_entries(Log& log, size_t from, TeamState& state, const std::function<bool(const Entry&)>& stays) {
  const std::vector<char> kept = staying_entries(log, from, stays);
  const size_t dropped = std::count(kept.begin(), kept.end(), 0);
  if (dropped == 0) return 0;
  std::vector<Entry> entries;
  entries.reserve(log.entries.size() - dropped);
  for (size_t k = 0; k < log.entries.size(); ++k) {
    if (kept[k]) entries.push_back(std::move(log.entries[k]));
    else {
      state.applied.erase(log.entries[k].id);
      state.rejected.erase(log.entries[k].id);
      state.pending.erase(log.entries[k].id);
      state.never_counted.erase(log.entries[k].id);
    }
  }
  log.entries = std::move(entries);
  return dropped;
}

size_t drop_refused_entries(Log& log, size_t from, TeamState& state, bool pending_stay) {
  bool any = false;
  // Looks for one removable entry first, so that the usual walk over ancestors is skipped when
  // there is none.
  for (size_t k = from; k < log.entries.size() && !any; ++k) any = may_go(state, log.entries[k].id, pending_stay);
  if (!any) return 0;
  return keep_new_entries(log, from, state, [&](const Entry& e) { return !may_go(state, e.id, pending_stay); });
}

std::vector<Entry> entries_to_send(const Log& log, const TeamState& state) {
  // This shortcut suffices because the filter below keeps pending joins and so depends on
  // `never_counted` alone.
  if (state.never_counted.empty()) return log.entries;
  // Starts at 0, so older entries are judged too; the log itself is left whole and the kept
  // entries are copied.
  const std::vector<char> kept = staying_entries(log, 0, [&](const Entry& e) { return !may_go(state, e.id, true); });
  std::vector<Entry> out;
  out.reserve(log.entries.size());
  for (size_t k = 0; k < log.entries.size(); ++k)
    if (kept[k]) out.push_back(log.entries[k]);
  return out;
}

}  // namespace qb::team
