// The local relay as the tunnel host holds it: started once, kept for the host's whole run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace qb::browser_link {

// Starts the local relay on `addr` unless something already answers there. The handle keeps
// a relay this call started running; null when one already answered. Throws
// "couldn't start the local relay on {}" over the cause.
boost::asio::awaitable<std::shared_ptr<void>> start_host_relay(boost::asio::ip::tcp::endpoint addr);

}  // namespace qb::browser_link
