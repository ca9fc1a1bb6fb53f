// Team conversations over the peer-to-peer endpoint: asking one member for a sync (the team
// exchange on one stream, then the library exchange on a second one) and serving a teammate's
// connection, one request per stream. File and database work runs on the blocking pool, never on
// the endpoint's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/endpoint.hpp"
#include "team/store.hpp"

namespace qb::team {

inline constexpr std::string_view kTeamAlpn = "quillbarrow/team/1";

// The time limits of team conversations, in one place; tests shorten them.
struct TeamTimes {
  std::chrono::steady_clock::duration reach{std::chrono::seconds(15)};
  std::chrono::steady_clock::duration session{std::chrono::seconds(180)};
  std::chrono::steady_clock::duration drain{std::chrono::seconds(10)};
};
TeamTimes& team_times();

struct TeamSyncReport {
  std::string peer;
  size_t entries = 0;
  size_t received = 0;
  size_t sent = 0;
  size_t collections = 0;
  std::optional<std::string> library_error;
};

// One sync session with `member` of `team`, under the session limit ("sync timed out").
boost::asio::awaitable<TeamSyncReport> sync_teammate(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                     boost::asio::any_io_executor pool, std::string team,
                                                     std::string member);

// Serves every stream of one accepted connection until the peer stops or the connection limit
// passes. A request that cannot be read closes this connection only ("team sync failed").
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn,
                                              boost::asio::any_io_executor pool);

}  // namespace qb::team
