#include "team/deadlines.hpp"

#include <exception>

#include "platform/async/timeout.hpp"

namespace qb::team {

TeamTimes& team_times() {
  static TeamTimes times;
  return times;
}

std::chrono::steady_clock::duration member_message_time(uint32_t len) {
  return team_times().message + std::chrono::seconds(len / kMessageFloorRate);
}

boost::asio::awaitable<void> drain(p2p::BiStream& stream) {
  try {
    co_await async::with_timeout(stream.read_to_end(1024), team_times().drain);
  } catch (const std::exception&) {
    // The exchange is over: a peer that closes roughly or stalls after its last message changes nothing.
  }
}

}  // namespace qb::team
