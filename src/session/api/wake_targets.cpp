/*
 * Builds the list in two steps joined by plain text: adapter_address_lines asks the system for its
 * interfaces and writes a line per usable IPv4 address, and wake_targets_from_lines parses,
 * filters and deduplicates such lines. Between parsing and printing, IPv4 addresses are 32-bit
 * numbers in host byte order. Failures shorten the list instead of raising errors.
 */
#include "session/api/wake_targets.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/text/lines.hpp"
#include "platform/text/unicode.hpp"

namespace qb::session::api {
namespace {

// An unsigned 32-bit decimal with at most one leading plus sign.
std::optional<uint32_t> read_prefix_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number that fits: "24x" stops early and "4294967296" overflows, and
  // both give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> read_ipv4(std::string_view text) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string dotted(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

std::optional<WakeTarget> target_of_line(std::string_view line) {
  auto fields = runs_of(line, [](char32_t c) { return !is_white_space(c); });
  if (fields.size() != 3) return std::nullopt;
  auto address = read_ipv4(fields[1]);
  if (!address) return std::nullopt;
  auto prefix = read_prefix_length(fields[2]);
  if (!prefix) return std::nullopt;
  if ((*address >> 24) == 127 || (*address >> 16) == 0xa9fe) return std::nullopt;
  // Prefixes 31 and 32 leave no separate broadcast address, and 0 would make the shift below one
  // by 32 bits, which is undefined for a 32-bit value.
  if (*prefix == 0 || *prefix > 30) return std::nullopt;

  std::string mac(fields[0]);
  for (char& c : mac)
    if (c == '-') c = ':';
  mac = lower_full(mac);
  if (mac.size() != 17 || mac == "00:00:00:00:00:00") return std::nullopt;

  uint32_t host_bits = (uint32_t{1} << (32 - *prefix)) - 1;
  return WakeTarget{std::move(mac), dotted(*address | host_bits)};
}

}  // namespace

std::vector<WakeTarget> wake_targets_from_lines(std::string_view output) {
  // Must outlive the loop, as the lines are views into it.
  std::string text = utf8_lossy(output);
  std::vector<WakeTarget> targets;
  for (std::string_view line : split_lines(text)) {
    auto target = target_of_line(line);
    if (!target) continue;
    if (std::find(targets.begin(), targets.end(), *target) == targets.end()) targets.push_back(std::move(*target));
  }
  return targets;
}

std::string adapter_address_lines() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Hardware addresses first: an interface's link entry may come after its IPv4 entries.
  std::map<std::string, std::string> macs;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    const unsigned char* a = link->sll_addr;
    macs[entry->ifa_name] = fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  std::string lines;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
    // Up and operational, as an adapter whose status is "Up".
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
    auto mac = macs.find(entry->ifa_name);
    // An interface with no six-byte link address has no entry here and gives no line.
    if (mac == macs.end()) continue;
    uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    lines += fmt::format("{} {} {}\n", mac->second, dotted(address), std::popcount(mask));
  }
  // Frees every entry at once; the map and the lines hold their own copies of what was read.
  freeifaddrs(list);
  return lines;
}

std::vector<WakeTarget> wake_targets() { return wake_targets_from_lines(adapter_address_lines()); }

Json wake_target_json(const WakeTarget& target) {
  Json out = Json::object();
  out["mac"] = target.mac;
  out["broadcast"] = target.broadcast;
  return out;
}

}  // namespace qb::session::api
