// One sync with one member, the asking side: the team exchange on one stream (the logs,
// addresses, projects, backup keys and learnings each side lacks, then a final message), then the
// library exchange on a second one (the collections and indexes each side lacks). File and
// database work runs on the blocking pool, never on the endpoint's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "p2p/endpoint.hpp"
#include "team/store.hpp"

namespace qb::team {

struct TeamSyncReport {
  std::string peer;
  size_t entries = 0;
  size_t received = 0;
  size_t sent = 0;
  size_t collections = 0;
  std::optional<std::string> library_error;  // the library exchange failed; the team exchange stands
};

// One sync session with `member` of `team`, under the session limit ("sync timed out"); the
// member's sync status is written into the team file under its lock either way.
boost::asio::awaitable<TeamSyncReport> sync_teammate(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                     boost::asio::any_io_executor pool, std::string team,
                                                     std::string member);

}  // namespace qb::team
