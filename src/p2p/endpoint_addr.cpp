/*
 * Turns endpoint addresses into JSON and back, and socket addresses into text and back; the JSON
 * functions use the text ones for IP entries. Reading checks the shape of each value before taking
 * it and throws at the first fault, so a caller gets a whole address or none.
 */
#include "p2p/endpoint_addr.hpp"

#include <charconv>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"

namespace qb::p2p {

std::string socket_addr_text(const boost::asio::ip::udp::endpoint& ep) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

boost::asio::ip::udp::endpoint parse_socket_addr(const std::string& text) {
  auto bad = [&]() -> boost::asio::ip::udp::endpoint { fail("invalid socket address {}", text); };
  // The last colon splits host from port, so "[::1]:5" gives "[::1]" and "5".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return bad();
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Trailing characters ("80x") and overflow are refused, and the range is checked before the cast
  // below, which would turn 65536 into port 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad();
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code aec;
  auto address = boost::asio::ip::make_address(host, aec);
  if (aec || address.is_v6() != bracketed) return bad();
  return {address, static_cast<uint16_t>(port)};
}

nlohmann::json to_json(const EndpointAddr& addr) {
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& url : addr.relay_urls) addrs.push_back({{"Relay", url}});
  for (const auto& ep : addr.ip_addrs) addrs.push_back({{"Ip", socket_addr_text(ep)}});
  for (const auto& custom : addr.custom_addrs) {
    addrs.push_back({{"Custom", {{"id", custom.id}, {"data", custom.data}}}});
  }
  return {{"id", addr.id.to_string()}, {"addrs", addrs}};
}

std::string endpoint_addr_text(const EndpointAddr& addr) { return dump_json(to_json(addr)); }

EndpointAddr endpoint_addr_from_json(const nlohmann::json& json) {
  if (!json.is_object()) fail("invalid endpoint address: expected an object");
  if (!json.contains("id")) fail("invalid endpoint address: missing field `id`");
  if (!json.contains("addrs")) fail("invalid endpoint address: missing field `addrs`");
  const auto& id = json.at("id");
  if (!id.is_string()) fail("invalid endpoint address: `id` is not a string");
  EndpointAddr addr;
  // Either text form of an id is accepted here, while to_json writes only the hex one.
  addr.id = parse_endpoint_id(id.get<std::string>());
  const auto& addrs = json.at("addrs");
  if (!addrs.is_array()) fail("invalid endpoint address: `addrs` is not an array");
  for (const auto& entry : addrs) {
    // With exactly one key, begin() below is the whole entry.
    if (!entry.is_object() || entry.size() != 1) {
      fail("invalid endpoint address: each transport address is an object with one key");
    }
    auto first = entry.begin();
    const std::string kind = first.key();
    const auto& value = first.value();
    if (kind == "Relay" && value.is_string()) {
      addr.relay_urls.push_back(value.get<std::string>());
    } else if (kind == "Ip" && value.is_string()) {
      addr.ip_addrs.push_back(parse_socket_addr(value.get<std::string>()));
    } else if (kind == "Custom" && value.is_object() && value.contains("id") && value.contains("data") &&
               value.at("id").is_number_unsigned() && value.at("data").is_array()) {
      CustomAddr custom;
      custom.id = value.at("id").get<uint64_t>();
      for (const auto& byte : value.at("data")) {
        // The range check precedes the narrowing, which would make 256 a 0. Negative numbers and
        // fractions fail, as does a JSON value built in code from a signed int.
        if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255) {
          fail("invalid endpoint address: custom data must be bytes");
        }
        custom.data.push_back(static_cast<uint8_t>(byte.get<unsigned>()));
      }
      addr.custom_addrs.push_back(std::move(custom));
    } else {
      // A known kind whose value has the wrong shape ends here too, such as {"Ip": 5}.
      fail("invalid endpoint address: unknown transport address {}", dump_json(entry));
    }
  }
  return addr;
}

}  // namespace qb::p2p
