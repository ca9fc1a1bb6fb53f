// One team as this device sees it, computed from its file and the replay of its log on each
// call: the name, this device's role, the active members with the last sync with each, and the
// backup settings. Also the choice of the team a command means.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "team/store.hpp"

namespace qb::team {

struct MemberRow {
  std::string id;
  std::string name;
  Role role = Role::member;
  bool this_device = false;
  std::string joined_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  bool operator==(const MemberRow&) const = default;
};

struct BackupSummary {
  std::string dir;
  std::optional<std::string> last_at;
  std::optional<std::string> last_error;
  bool operator==(const BackupSummary&) const = default;
};

struct TeamSummary {
  std::string id;
  std::string name;
  std::optional<Role> role;  // absent when this device is no active member
  std::vector<MemberRow> members;  // active records, in replay order
  std::optional<BackupSummary> backup;
};

// A member row as a command's reply carries it: every field a key, none as null, the role as its
// word (the object's keys sorted, as every reply object).
nlohmann::json member_row_json(const MemberRow& row);

TeamSummary team_summary(const Teams& teams, std::string_view id);
// The name of the member with `id` in the summary's members, else the id itself.
std::string member_name(const TeamSummary& summary, std::string_view id);
// Every `<team id>.json` of the teams folder (names read in byte order), sorted stably by name
// in full Unicode lower case. One team that fails to load fails the listing.
std::vector<TeamSummary> list_teams(const Teams& teams);
// The team meant by `wanted` (an id, or a name with ASCII case ignored) among those this device
// is an active member of; with nothing wanted, the only one (none when there is none).
std::optional<std::string> pick_team(const Teams& teams, const std::optional<std::string>& wanted);

}  // namespace qb::team
