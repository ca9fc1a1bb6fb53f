/*
 * Builds the view of a team that commands show and choose from. team_summary loads the team file,
 * replays its log into a state and joins the active members with the sync status kept per peer;
 * nothing is cached and no lock is taken. list_teams does this for each team file in the folder,
 * and pick_team filters that list down to the teams where this device has a role.
 */
#include "team/summary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "team/replay.hpp"

namespace qb::team {

namespace fs = std::filesystem;

namespace {

// Only A to Z are folded, byte by byte: "Team" equals "TEAM", but "É" and "é" differ because their
// UTF-8 bytes are compared as they are.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

}  // namespace

nlohmann::json member_row_json(const MemberRow& row) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  return {{"id", row.id},
          {"name", row.name},
          {"role", word(row.role)},
          {"this_device", row.this_device},
          {"joined_at", row.joined_at},
          {"last_sync_at", optional(row.last_sync_at)},
          {"last_error", optional(row.last_error)}};
}

TeamSummary team_summary(const Teams& teams, std::string_view id) {
  const TeamFile file = load_team(teams, id);
  const TeamState state = apply_log(file.log);
  TeamSummary summary{std::string(id), state.name, std::nullopt, {}, std::nullopt};
  // The role stays empty when the replayed state has no record for this device; pick_team leaves
  // such a team out.
  if (const Member* me = find_member(state, teams.id)) summary.role = me->role;
  for (const Member& m : state.members) {
    // The replayed state keeps removed members with removed_at set, so they have to be skipped
    // here.
    if (m.removed_at) continue;
    MemberRow row{m.id, m.name, m.role, m.id == teams.id, m.joined_at, std::nullopt, std::nullopt};
    // Peers are keyed by member id. A member without an entry keeps both sync fields empty, which
    // member_row_json turns into nulls.
    if (auto it = file.peers.find(m.id); it != file.peers.end()) {
      row.last_sync_at = it->second.last_sync_at;
      row.last_error = it->second.last_error;
    }
    summary.members.push_back(std::move(row));
  }
  if (file.backup) summary.backup = BackupSummary{file.backup->dir, file.backup->last_at, file.backup->last_error};
  return summary;
}

std::vector<TeamSummary> list_teams(const Teams& teams) {
  std::vector<std::string> names;
  std::error_code ec;
  // Both the constructor and increment report through ec instead of throwing. An error ends the
  // loop, and the check after it keeps a partly read folder from passing as a full list.
  for (fs::directory_iterator it(teams.teams_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw Error(os_error_text(ec.value()));
  // Directory order is unspecified. Sorting the file names first gives the stable sort below a
  // fixed order for teams whose lower-cased names are equal.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, TeamSummary>> keyed;
  for (const std::string& name : names) {
    // The folder also holds the lock files, which fail the ".json" test. The stem must then be a
    // team id, so a stray "notes.json" is passed over and not reported as damaged.
    if (!is_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!is_team_id(id)) continue;
    TeamSummary summary = team_summary(teams, id);
    // Taken before the summary is moved into the pair, and computed once per team rather than in
    // each comparison of the sort.
    std::string key = lower_full(summary.name);
    keyed.emplace_back(std::move(key), std::move(summary));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<TeamSummary> out;
  out.reserve(keyed.size());
  for (auto& [key, summary] : keyed) out.push_back(std::move(summary));
  return out;
}

// Removed members are not in the summary, so for them the result is the id.
std::string member_name(const TeamSummary& summary, std::string_view id) {
  for (const MemberRow& row : summary.members)
    if (row.id == id) return row.name;
  return std::string(id);
}

std::optional<std::string> pick_team(const Teams& teams, const std::optional<std::string>& wanted) {
  std::vector<TeamSummary> mine;
  for (TeamSummary& summary : list_teams(teams))
    if (summary.role) mine.push_back(std::move(summary));
  // Blank text trims to nothing and counts as no wish at all. The view points into `wanted`, which
  // outlives it.
  const std::string_view text = wanted ? trim_white_space(*wanted) : std::string_view();
  if (!text.empty()) {
    for (const TeamSummary& summary : mine) {
      // The id must match exactly, including the case of its hex digits; only the name is compared
      // loosely. The first match in list_teams order wins.
      if (summary.id == text || same_ignoring_ascii_case(summary.name, text)) return summary.id;
    }
    fail("you're not in a team called {}", text);
  }
  // With nothing wanted, no team gives an empty result and one team gives its id. From two on the
  // choice is not guessed: the call fails with the names joined, as in "Alpha, Beta".
  if (mine.empty()) return std::nullopt;
  if (mine.size() == 1) return mine[0].id;
  std::string names;
  for (const TeamSummary& summary : mine) names += (names.empty() ? "" : ", ") + summary.name;
  fail("you're in several teams ({}); say which one with `team`", names);
}

}  // namespace qb::team
