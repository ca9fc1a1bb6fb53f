// The time limits of team conversations, in one place so that tests can shorten them: reaching a
// member, a whole conversation (asking or serving), waiting for a peer's end of a stream, the
// whole connection of a device that is no member (its join request and the wait for its close),
// and each message a member sends to a device that serves it.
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
  std::chrono::steady_clock::duration message{std::chrono::seconds(10)};
};
TeamTimes& team_times();

// A member's message of `len` bytes comes in whole within this, from the end of its length:
// `message`, and a second more for each kMessageFloorRate bytes it announces, so that a small
// message trickling in is cut early and a large one on a slow link is still read (the whole
// conversation's limit holds too).
inline constexpr uint32_t kMessageFloorRate = 64 << 10;
std::chrono::steady_clock::duration member_message_time(uint32_t len);

// Reads and drops what the peer still sends until its end, 1 KiB or the drain limit; never throws.
boost::asio::awaitable<void> drain(p2p::BiStream& stream);

}  // namespace qb::team
