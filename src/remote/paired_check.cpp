/*
 * Tells whether a peer id is paired, settling the own-id case without a device lookup.
 */
#include "remote/paired_check.hpp"

namespace qb::remote {

boost::asio::awaitable<bool> peer_is_paired(sync::Inner& sync, const std::string& id) {
  if (id == sync.id) co_return false;
  co_return co_await sync.devices.standing(id) == sync::DeviceStanding::paired;
}

}  // namespace qb::remote
