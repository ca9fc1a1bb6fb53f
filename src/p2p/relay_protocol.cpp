#include "p2p/relay_protocol.hpp"

#include <cstring>

namespace qb::p2p::relay {

std::vector<uint8_t> challenge_message(std::span<const uint8_t, 32> challenge) {
  static constexpr char label[] = "qb relay registration v1";
  std::vector<uint8_t> out(label, label + sizeof label);  // label with its NUL as separator
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

std::vector<uint8_t> encode(Frame type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t len = a.size() + b.size();
  std::vector<uint8_t> out;
  out.reserve(3 + len);
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace qb::p2p::relay
