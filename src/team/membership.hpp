// The changes this device makes to its teams. Each change to an existing team is one signed log
// entry appended under the team lock; whether it is allowed is the replay's decision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint_addr.hpp"
#include "team/invite.hpp"
#include "team/summary.hpp"

namespace qb::team {

// A new team with this device as its first admin and one fresh backup key it signed; records the
// usage event "team_created". "a team needs a name", "say what your teammates should call you",
// and core::check_text_length's refusal of a name beyond kTeamNameLimit or kMemberNameLimit.
TeamSummary create_team(const Teams& teams, std::string_view name, std::string_view member_name);
// A link with a grant valid for seven days, this device's address and up to 3 active teammates'.
// "only an admin can invite people to {name}".
Link make_invite(const Teams& teams, std::string_view team_id, Role role, const p2p::EndpointAddr& own_addr);
// The address of this device that teammates should keep, as an invite or a sync request made now
// gives it: that of the endpoint another process of this data folder keeps running (`qb team
// listen`, the desktop app), which answers after the command has ended; else `own`, the caller's
// endpoint's.
p2p::EndpointAddr lasting_address(const Teams& teams, const p2p::EndpointAddr& own);
TeamSummary leave_team(const Teams& teams, std::string_view team_id);
// "to take yourself out of the team, leave it" for this device's own id.
TeamSummary remove_member(const Teams& teams, std::string_view team_id, std::string_view member);
TeamSummary set_member_role(const Teams& teams, std::string_view team_id, std::string_view member, Role role);
// A name beyond kTeamNameLimit is refused as create_team refuses it.
TeamSummary rename_team(const Teams& teams, std::string_view team_id, std::string_view name);
// Deletes the team file once this device is no active member ("leave the team before removing it
// from this device").
void forget_team(const Teams& teams, std::string_view team_id);
// Appends `op` under the team lock, then gives the team's summary.
TeamSummary record_op(const Teams& teams, std::string_view team_id, Op op);

// 32 random bytes as base64url, stamped now, unsigned (its maker signs it under its id).
BackupKey random_key(std::vector<std::string> excludes, uint64_t generation);

}  // namespace qb::team
