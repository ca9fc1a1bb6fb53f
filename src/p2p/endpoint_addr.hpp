// An endpoint address: the endpoint id plus the transport addresses it was last known at
// (relay servers, then IP socket addresses, then opaque custom addresses), with its JSON form
// {"id": hex, "addrs": [{"Relay": url} | {"Ip": "host:port"} | {"Custom": {"id", "data"}}]}.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "p2p/identity.hpp"

namespace qb::p2p {

struct CustomAddr {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  bool operator==(const CustomAddr&) const = default;
};

struct EndpointAddr {
  EndpointId id;
  std::vector<std::string> relay_urls;
  std::vector<boost::asio::ip::udp::endpoint> ip_addrs;
  std::vector<CustomAddr> custom_addrs;
  bool operator==(const EndpointAddr&) const = default;
};

// The JSON form above, relay addresses first, then IP, then custom.
nlohmann::json to_json(const EndpointAddr& addr);
// Reads the JSON form; both keys are required. Throws qb::Error with the reason.
EndpointAddr endpoint_addr_from_json(const nlohmann::json& json);
// Compact JSON text of `addr`.
std::string endpoint_addr_text(const EndpointAddr& addr);

// "1.2.3.4:5" or "[::1]:5".
std::string socket_addr_text(const boost::asio::ip::udp::endpoint& ep);
// The reverse; throws qb::Error "invalid socket address {text}".
boost::asio::ip::udp::endpoint parse_socket_addr(const std::string& text);

}  // namespace qb::p2p
