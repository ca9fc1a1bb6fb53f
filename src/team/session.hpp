// Team conversations over the peer-to-peer endpoint: asking one member for a sync (the team
// exchange on one stream, then the library exchange on a second one) and serving a teammate's
// connection, one request per stream. File and database work runs on the blocking pool, never on
// the endpoint's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "library/fetch.hpp"
#include "p2p/endpoint.hpp"
#include "team/invite.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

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

// One sync session with `member` of `team`, under the session limit ("sync timed out"); the
// member's sync status is written into the team file under its lock either way.
boost::asio::awaitable<TeamSyncReport> sync_teammate(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                     boost::asio::any_io_executor pool, std::string team,
                                                     std::string member);

// One question to a member: connects (reach limit), sends `request`, reads one reply, closes.
// A refusal becomes an error with the member's text ("the member refused" when it gave none).
boost::asio::awaitable<Reply> ask_member(p2p::Endpoint endpoint, p2p::EndpointAddr addr, Request request);

// A file of a shared collection from the teammates of the teams whose collections list it, one
// member after another; only bytes with the asked digest are returned.
boost::asio::awaitable<std::string> fetch_from_teammates(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                         std::string sha256);

// The library's fetcher over `endpoint`: runs the fetch on `io` and blocks the calling thread (never
// one of `io`'s) until it ends.
library::TeammateFetcher teammate_fetcher(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                          boost::asio::any_io_executor io);
// Both forms of the library's fetcher over one set of kept connections: one content at a time,
// and many in one run (requests in flight together on a member's connection).
struct TeammateFetchers {
  library::TeammateFetcher one;
  library::TeammateBatchFetcher many;
};
TeammateFetchers teammate_fetchers(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                   boost::asio::any_io_executor io);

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

// Joins the invite's team through its members in turn: a one-shot join request, the log the
// member sent (its sender must be an active member of it) with this device's join appended, the
// team file written, then a first sync with that member.
boost::asio::awaitable<TeamSyncReport> join_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                 boost::asio::any_io_executor pool, Link link, std::string member_name);

// Serves every stream of one accepted connection until the peer stops or the connection limit
// passes. A request that cannot be read closes this connection only ("team sync failed").
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn,
                                              boost::asio::any_io_executor pool);

}  // namespace qb::team
