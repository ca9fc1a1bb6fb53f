// The relay side of an endpoint: one client per relay server, which connects (TLS for https),
// upgrades to the relay protocol, registers the endpoint's key by signing the server's challenge
// and then carries datagrams both ways, reconnecting until stopped; and the labels that stand for
// "this peer through that relay" on QUIC paths.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "p2p/byte_stream.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/identity.hpp"
#include "p2p/quic.hpp"
#include "p2p/relay_protocol.hpp"
#include "platform/async/signal.hpp"

namespace qb::p2p::detail {

// A relay URL taken apart.
struct RelayUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
};
// Reads "http://host[:port]/..." or "https://..." (IPv6 hosts in brackets; ports 80 and 443 by
// default). Throws "invalid relay URL {url}" (with ": expected http:// or https://", ": no host"
// or ": bad port" where that is the fault).
RelayUrl parse_relay_url(const std::string& url);

// Synthetic IPv6 path ends (fd71:6272::n, never handed to the socket), each standing for one
// peer through one relay, so that the QUIC engine sees relayed peers as ordinary paths.
class RelayLabels {
 public:
  // The local end of every relayed path.
  const NetAddr& local() const { return local_; }
  // The label of `peer` through relay number `relay`, made on first use.
  NetAddr label_for(size_t relay, const EndpointId& peer);
  // The relay and peer `addr` stands for; null when it is no label.
  const std::pair<size_t, EndpointId>* find(const NetAddr& addr) const;

 private:
  NetAddr local_ = label(0);
  static NetAddr label(uint32_t n);
  std::unordered_map<std::string, std::pair<size_t, EndpointId>> peers_;  // by address bytes
  std::map<std::pair<size_t, EndpointId>, NetAddr> labels_;
  uint32_t next_ = 1;
};

// What a relay client tells its endpoint. Every call comes on the endpoint's executor.
struct RelayEvents {
  // The relay accepted the registration: datagrams can flow.
  std::function<void()> online;
  // A datagram from `from` arrived.
  std::function<void(const EndpointId& from, std::span<const uint8_t> datagram)> datagram;
  // What was read has been handed over: time to answer.
  std::function<void()> batch_done;
  // The connection failed or ended (`why`); reconnecting follows after a pause.
  std::function<void(const std::string& why)> lost;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Checks the URL (parse_relay_url's errors); nothing connects before start().
  RelayClient(const boost::asio::any_io_executor& ex, RelayNode node, SecretKey key,
              std::shared_ptr<boost::asio::ssl::context> tls, RelayEvents events);
  // Connects, and reconnects after every loss (pauses from 250 ms doubling to 5 s) until stop().
  void start();
  // Ends the connection and the reconnecting; frames still queued are dropped.
  void stop();

  const RelayNode& node() const { return node_; }
  bool online() const { return online_; }
  // Why the latest connection attempt failed or ended; nothing before the first one has and
  // while the connection is up.
  const std::optional<std::string>& failure() const { return failure_; }
  // Queues `datagram` for `to`; dropped while offline or while 4 MiB are queued already.
  void send(const EndpointId& to, std::span<const uint8_t> datagram);
  // Whether frames still wait to be written.
  bool has_queued() const { return !out_.empty(); }

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  boost::asio::awaitable<void> session();
  static boost::asio::awaitable<void> writer(std::shared_ptr<RelayClient> self, uint64_t session);
  void lost(const std::string& why);

  boost::asio::any_io_executor ex_;
  RelayNode node_;
  RelayUrl url_;
  SecretKey key_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  RelayEvents events_;
  std::unique_ptr<ByteStream> io_;
  bool online_ = false;
  std::optional<std::string> failure_;
  bool stopped_ = false;
  uint64_t session_ = 0;  // bumped on every (re)connection
  relay::FrameQueue out_;
  async::Signal out_signal_;
};

}  // namespace qb::p2p::detail
