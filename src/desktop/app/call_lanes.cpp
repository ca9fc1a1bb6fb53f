/*
 * Maps a call's lane to the executor of the threads that serve it, with the runtime's shared
 * blocking pool as the fallback.
 */
#include "desktop/app/call_lanes.hpp"

namespace qb::desktop::app {

boost::asio::any_io_executor CallLanes::executor(CommandLane lane) {
  switch (lane) {
    case CommandLane::outside_programs:
      return outside_programs_.get_executor();
    case CommandLane::store:
      return store_.get_executor();
    case CommandLane::pool:
      break;
  }
  return runtime_.blocking().get_executor();
}

}  // namespace qb::desktop::app
