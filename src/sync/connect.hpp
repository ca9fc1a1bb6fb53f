// Opening a connection to another device: on a protocol name with its legacy twin offered in the
// same handshake, and to a paired device known by its id, from where it was last reached.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "p2p/endpoint.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kRelayWait{10};

// Connects to `addr` on `alpn`, offering its legacy twin (legacy_alpn) too. An endpoint with
// relays that has not reached one yet first waits for that, up to kRelayWait. No time limit of
// its own beyond that and no text of its own: the endpoint's failure passes through unchanged.
boost::asio::awaitable<p2p::Connection> connect_peer(p2p::Endpoint& endpoint, p2p::EndpointAddr addr,
                                                     std::string alpn);

// Connects to the paired device `device_id` on `alpn`. Checks, under the store mutex, that the id
// parses ("bad device id" over the parser's reason) and names a paired device of the replica's
// device map ("device {} is not paired with this one"), and takes its address from its sync_peers
// row (the id alone when there is none or it does not read); then dials without holding
// anything, for at most `limit` ("timed out reaching the device"; "could not reach the device"
// over the endpoint's error). Store and replica errors pass through. Writes nothing.
boost::asio::awaitable<p2p::Connection> connect_device(SyncEndpoint& endpoint, std::string device_id,
                                                       std::string alpn, std::chrono::seconds limit);

}  // namespace qb::sync
