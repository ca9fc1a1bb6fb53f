// Wake-on-LAN targets: the hardware address of each working network adapter with the broadcast
// address of each of its IPv4 networks, so a phone can wake this computer later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::session::api {

struct WakeTarget {
  std::string mac;        // aa:bb:cc:dd:ee:ff
  std::string broadcast;  // dotted decimal, every host bit set

  bool operator==(const WakeTarget&) const = default;
};

// The targets of the adapters that are up, in the order the system lists their addresses.
// Never fails: what cannot be read is left out.
std::vector<WakeTarget> wake_targets();

// The filter over adapter lines "MAC address prefix-length", one per line (the MAC with hyphens
// or colons). Malformed, loopback, link-local and point-to-point lines give nothing.
std::vector<WakeTarget> wake_targets_from_lines(std::string_view output);

// Lines of the adapters that are up with their IPv4 addresses, in `wake_targets_from_lines`'s form.
std::string adapter_address_lines();

// {"broadcast", "mac"}, keys in byte order as every session API value.
Json wake_target_json(const WakeTarget& target);

}  // namespace qb::session::api
