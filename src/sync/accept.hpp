// The accepting side of a device sync: what the endpoint does with every connection on the sync
// protocol. The peer's authenticated id is checked against the device map first, before its
// stream is accepted or a frame read, and before the store or the sync lock is taken; a stranger
// is closed with 2 "not paired" at once and holds nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "p2p/endpoint.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

inline constexpr std::chrono::seconds kAcceptLimit{120};
inline constexpr std::chrono::seconds kBusyLimit{5};
inline constexpr std::chrono::seconds kCloseWait{10};
// The reason of the close (code 1) that turns a connecting device away while another sync, of this
// process or another, holds the store or the sync lock.
inline constexpr std::string_view kBusyReason = "the device is busy syncing";

// Serves one incoming sync connection, all of it within 120 s ("sync timed out"): the pairing
// check, the stream, the store within 5 s ("this device is busy syncing"), the sync lock, the
// pairing check again under it, a sync_peers row for the peer when it has none (its id alone as
// the address), the rounds as the second speaker, the success recorded; then the store is let go
// and the connecting side gets what remains of the 120 s (at most 10 s) to close. A recorded
// success stands. A device not paired here is closed with 2 "not paired" ("refused sync from
// unpaired device {}"); a busy store or sync lock with 1 kBusyReason; any other failure with 1
// "sync failed". The failure's full text is recorded for the device when the store is free at
// once. Throws the failure.
boost::asio::awaitable<void> accept_sync(std::shared_ptr<Inner> inner, p2p::Connection conn);

}  // namespace qb::sync
