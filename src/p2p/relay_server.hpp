// The relay server: endpoints connect over HTTP (TLS when a certificate is configured),
// upgrade to the relay protocol, prove their key by signing a challenge, and then exchange
// QUIC datagrams addressed by endpoint id. An access token, when set, is required.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qb::p2p {

struct RelayServerConfig {
  boost::asio::ip::tcp::endpoint bind{boost::asio::ip::address_v4::loopback(), 0};
  std::optional<std::string> access_token;
  // PEM certificate chain and key; both set = the relay speaks HTTPS.
  std::optional<std::string> tls_cert_pem;
  std::optional<std::string> tls_key_pem;
  // Connections open at once; at the cap a newcomer takes the place of the one that has waited
  // longest for its client to send.
  size_t max_connections = 256;
};

class RelayServer {
 public:
  // Binds and starts serving; throws qb::Error when the address cannot be bound.
  static std::shared_ptr<RelayServer> start(const boost::asio::any_io_executor& ex, RelayServerConfig config);
  virtual ~RelayServer() = default;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // "http://127.0.0.1:port" (https with TLS).
  virtual std::string url() const = 0;
  // Registered endpoints right now.
  virtual size_t client_count() const = 0;
  // Stops accepting and drops every client connection.
  virtual void stop() = 0;
};

}  // namespace qb::p2p
