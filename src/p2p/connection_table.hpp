// The endpoint's connections: each one's state beside its QUIC engine, which connection every
// connection id routes to, and which connections took input since they were last served. No I/O.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/quic.hpp"
#include "platform/async/signal.hpp"

namespace qb::p2p {

class EndpointCore;

// One connection as the endpoint keeps it. Handles (Connection, BiStream) share it.
struct ConnState {
  explicit ConnState(const boost::asio::any_io_executor& ex) : signal(ex), timer(ex) {}
  std::weak_ptr<EndpointCore> core;
  std::unique_ptr<detail::QuicConn> q;
  async::Signal signal;  // wakes the connection's waiters after every change
  // Readers waiting for input on one stream each, woken only when theirs can go on (data, its
  // end, a reset, the connection's end): a connection with many streams in flight would
  // otherwise resume every reader at every packet.
  std::vector<std::pair<int64_t, async::Signal*>> readers;
  boost::asio::steady_timer timer;
  uint64_t armed_at = UINT64_MAX;  // the deadline the timer is set for
  bool flush_posted = false;
  bool expiry_posted = false;
  bool announced = false;  // an incoming connection handed to accept()
  bool released = false;   // no handle is left: close once everything sent is acknowledged
  bool removed = false;    // out of the table: nothing more happens to it
};

namespace detail {

class ConnectionTable {
 public:
  // Adds `c`, whose QUIC engine was made with hooks(c).
  void add(std::shared_ptr<ConnState> c) {
    ConnState* key = c.get();
    conns_[key] = std::move(c);
  }
  // Forgets `c` and the connection ids that route to it.
  void remove(ConnState* c);
  // Forgets every connection.
  void clear();
  // The connection `cid` routes to, or null.
  std::shared_ptr<ConnState> find(const std::string& cid) const;
  // Every connection, in no particular order.
  std::vector<std::shared_ptr<ConnState>> all() const;
  // How many connections have not finished their handshake.
  size_t handshaking() const;
  // Hooks for the QUIC engine of `c` that keep its connection ids routed to it; they do nothing
  // once the table is gone.
  ConnHooks hooks(ConnState* c) const;

  // Notes that `c` took input and is to be served.
  void touch(const std::shared_ptr<ConnState>& c);
  // The connections touched since the last call, each once.
  std::vector<std::shared_ptr<ConnState>> take_touched() { return std::exchange(touched_, {}); }

 private:
  using Routes = std::unordered_map<std::string, ConnState*>;
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();  // shared with the hooks
  std::map<ConnState*, std::shared_ptr<ConnState>> conns_;
  std::vector<std::shared_ptr<ConnState>> touched_;
};

}  // namespace detail
}  // namespace qb::p2p
