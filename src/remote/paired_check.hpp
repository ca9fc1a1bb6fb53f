// Whether a peer of the session and agent protocols is a device paired with this one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "sync/sync_endpoint.hpp"

namespace qb::remote {

// False for this device's own id (a peer presenting our own key is never paired); else whether
// the replica's device map lists `id` unrevoked, read through the cache on the file's identity, so
// a revocation applies from the next check. Throws the replica's load error.
boost::asio::awaitable<bool> peer_is_paired(sync::Inner& sync, const std::string& id);

}  // namespace qb::remote
