// `qb team`: creating, listing and changing teams, invites and joins, syncing with teammates,
// staying reachable for them, and one team-screen command by name (`api`). `cloud` goes to the
// team cloud commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "platform/async/runtime.hpp"
#include "team/summary.hpp"

namespace qb::cli::commands {

boost::asio::awaitable<void> run_team_command(const TeamCommand& command, async::Runtime& runtime);

// The team a command means among those this device is still in; "you're not in a team. Create
// one with `qb team create <name>`, or join with a link." when it is in none.
team::TeamSummary open_team(const team::Teams& teams, const std::optional<std::string>& wanted);

// The team's line and one line per active member.
std::string team_text(const team::TeamSummary& summary);

}  // namespace qb::cli::commands
