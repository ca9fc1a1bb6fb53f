// The time limits of team conversations, in one place so that tests can shorten them: reaching a
// member, a whole conversation (asking or serving), waiting for a peer's end of a stream, and the
// whole connection of a device that is no member (its join request and the wait for its close).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "p2p/endpoint.hpp"

namespace qb::team {

struct TeamTimes {
  std::chrono::steady_clock::duration reach{std::chrono::seconds(15)};
  std::chrono::steady_clock::duration session{std::chrono::seconds(180)};
  std::chrono::steady_clock::duration drain{std::chrono::seconds(10)};
  std::chrono::steady_clock::duration stranger{std::chrono::seconds(10)};
};
TeamTimes& team_times();

// Reads and drops what the peer still sends until its end, 1 KiB or the drain limit; never throws.
boost::asio::awaitable<void> drain(p2p::BiStream& stream);

}  // namespace qb::team
