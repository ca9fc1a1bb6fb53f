// Inside the endpoint: the state that Endpoint, Connection and BiStream handles share, and the
// loop that drives the QUIC engines. It composes the UDP socket, the relay clients and the
// connection table: datagrams from either reach the engine their connection id names (or start
// an incoming connection), and whatever an engine has to send leaves by the socket or, for a
// relayed path, by its relay. Only the endpoint's own files include this.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/connection_table.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/udp_socket.hpp"
#include "platform/async/signal.hpp"

namespace qb::p2p {

// What a Connection handle holds: when the last one goes, the connection closes once its sent
// data is acknowledged.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnState> s) : state(std::move(s)) {}
  ~ConnHandle();
  std::shared_ptr<ConnState> state;
};

// What a BiStream holds: when the last copy goes, the stream is released.
struct BiStream::Handle {
  Handle(std::shared_ptr<ConnHandle> c, int64_t s) : conn(std::move(c)), sid(s) {}
  ~Handle();
  std::shared_ptr<ConnHandle> conn;
  int64_t sid;
  std::optional<async::Signal> input;  // wakes a reader waiting for this stream's input
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const boost::asio::any_io_executor& executor, EndpointConfig config);

  // Makes a relay client for each configured relay and starts them and the receive loop; the
  // socket is bound already.
  void start();

  // The TLS identity (the certificate of the endpoint's key), made at the first connection: the
  // TLS library costs tens of milliseconds to load, which an endpoint that is never reached, or
  // not yet, need not pay. Throws when it cannot be made; the next connection tries again.
  const detail::TlsIdentity& tls();
  // The QUIC engine settings from the configuration, for a connection whose first path leads
  // to `remote`.
  detail::ConnSettings settings(const detail::NetAddr& remote) const;
  // A new connection's state, not yet in the table.
  std::shared_ptr<ConnState> new_state();
  // The home relay: the first whose connection is up (its number in `relays`), if any.
  std::optional<size_t> home() const;

  // Lets the engine of `c` work: sends what it has (a bounded burst, then again after queued
  // input), announces an incoming connection once it is established, wakes its waiters, sets its
  // timer, and removes it once it is finished.
  void service(std::shared_ptr<ConnState> c);
  // service(c) after what is queued on the executor, once however often it is asked for.
  void post_service(const std::shared_ptr<ConnState>& c);
  // Takes `c` out of the table and wakes its waiters; nothing more happens to it.
  void remove(std::shared_ptr<ConnState> c);
  // Wakes the waiters of `c` after a change: every general waiter, and each reader whose stream
  // can go on.
  static void wake(ConnState& c);

  // Tries the direct addresses one after another until the connection runs on one of them.
  static boost::asio::awaitable<void> move_to_direct(std::shared_ptr<EndpointCore> self,
                                                     std::weak_ptr<ConnState> weak,
                                                     std::vector<detail::NetAddr> targets);

  boost::asio::any_io_executor ex;
  EndpointConfig cfg;
  SecretKey key;
  detail::UdpSocket udp;
  detail::ConnectionTable conns;
  std::deque<std::shared_ptr<ConnState>> incoming;  // established, not yet taken by accept()
  async::Signal ep_signal;  // wakes accept() and online() waiters
  std::vector<std::string> alpns;
  // Trusted roots for https relays; made only with own relays (an OpenSSL context is costly).
  std::shared_ptr<boost::asio::ssl::context> relay_tls;
  std::vector<std::shared_ptr<detail::RelayClient>> relays;
  detail::RelayLabels labels;
  bool closed = false;
  std::vector<std::string> notes;

 private:
  std::string route_cid_;  // the connection id of the datagram being routed; its memory is reused
  std::once_flag tls_made_;
  std::unique_ptr<detail::TlsIdentity> tls_;
  // Sends one datagram built by a QUIC engine: by the socket, or through the relay its label
  // names.
  void send_datagram(const uint8_t* data, size_t len, const detail::NetAddr& to);
  // Sets the timer of `c` for its engine's next deadline (or runs a deadline already due).
  void arm(const std::shared_ptr<ConnState>& c);
  // Routes one datagram received at `now` (now_ns clock); a bad one is dropped.
  void handle_datagram(std::span<const uint8_t> data, const detail::NetAddr& local, const detail::NetAddr& remote,
                       const std::optional<EndpointId>& relayed_from, uint64_t now);
  void route_datagram(std::span<const uint8_t> data, const detail::NetAddr& local, const detail::NetAddr& remote,
                      const std::optional<EndpointId>& relayed_from, uint64_t now);
  // Serves the connections that took input.
  void service_touched();
  // What relay number `index` reports, turned into the endpoint's work.
  detail::RelayEvents relay_events(size_t index);
  // Ends the connections that ran through relay number `index`.
  void relay_lost(size_t index, const std::string& why);
  static boost::asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
};

}  // namespace qb::p2p
