// The connecting side of a device sync: check and dial the paired device, take the store and the
// sync lock, run the rounds as the first speaker, close with "done".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "sync/report.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

// Syncs with the paired device `device_id` (the report's peer, as given). Throws the errors of
// connect_device, the stream's, "another qb process is syncing", "the device is busy syncing"
// (the device turned this one away while another sync held it), and the rounds' errors (the
// connection is then still closed with 0 "done"). Records nothing in sync_peers.
boost::asio::awaitable<SyncReport> sync_with_device(SyncEndpoint& endpoint, std::string device_id);

}  // namespace qb::sync
