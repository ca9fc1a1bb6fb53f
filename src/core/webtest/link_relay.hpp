// The local relay: a relay server on a loopback address over plain HTTP, open to every
// endpoint, where the browser extension and this program meet without any public service
// ("This computer", and "Over SSH" through a tunnel to 127.0.0.1:3340). Whoever finds the
// address free starts it and owns it; everyone else finds it answering and just uses it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "p2p/relay_server.hpp"

namespace qb::core::webtest {

// A relay this process started: it serves while the handle lives and stops when it goes.
class LocalRelay {
 public:
  LocalRelay(boost::asio::any_io_executor ex, std::shared_ptr<p2p::RelayServer> server)
      : ex_(std::move(ex)), server_(std::move(server)) {}
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;
  // Stops the server on its executor (the server is not to be touched from other threads).
  ~LocalRelay();
  boost::asio::ip::tcp::endpoint local_endpoint() const { return server_->local_endpoint(); }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<p2p::RelayServer> server_;
};

// Probes `addr` with a TCP connection: anything answering there counts as a running relay and
// gives nullptr (nothing is started or owned). Otherwise starts a relay bound to exactly `addr`
// on a strand of the calling coroutine's executor. A start that fails: "couldn't start the local
// relay on {host:port}" over the cause.
boost::asio::awaitable<std::unique_ptr<LocalRelay>> start_local_relay(boost::asio::ip::tcp::endpoint addr);

}  // namespace qb::core::webtest
