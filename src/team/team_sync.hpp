// Syncing whole teams: one team with each of its other active members in turn, every team this
// device is still in, and the periodic loop that does the latter. Each member's sync is
// sync_teammate's.
// Not device sync (sync/), nor the memory's and the library's syncs through the worker service
// (memory/teamsync/team_sync.hpp, library/worker_sync.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/endpoint.hpp"
#include "team/store.hpp"
#include "team/sync_exchange.hpp"

namespace qb::team {

// Syncs with every other active member of the team, one after another; each outcome is the
// report or the error text.
using MemberOutcome = std::pair<std::string, std::variant<TeamSyncReport, std::string>>;
boost::asio::awaitable<std::vector<MemberOutcome>> sync_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                             boost::asio::any_io_executor pool, std::string team);
// Every team this device is still in, by name; a team that cannot be synced fails the whole call.
struct TeamOutcome {
  std::string team;
  std::string member;
  std::variant<TeamSyncReport, std::string> outcome;
};
boost::asio::awaitable<std::vector<TeamOutcome>> sync_all_teams(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                                 boost::asio::any_io_executor pool);
// Every `interval`: sync all teams, then `after_cycle` (results dropped); ends once the team
// context is gone.
boost::asio::awaitable<void> team_sync_loop(std::chrono::steady_clock::duration interval, std::weak_ptr<Teams> teams,
                                            p2p::Endpoint endpoint, boost::asio::any_io_executor pool,
                                            std::function<void(const Teams&)> after_cycle);

}  // namespace qb::team
