// Endpoint identity: an Ed25519 key pair. The public key names the endpoint (its endpoint id,
// written as 64 lower-case hex digits); the secret key signs relay registrations and backs
// the TLS certificate that peers pin.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qb::p2p {

// An endpoint id: the 32-byte Ed25519 public key.
struct EndpointId {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hex digits.
  std::string to_string() const;
  // A short form for logs: the first 10 hex digits.
  std::string fmt_short() const;
  auto operator<=>(const EndpointId&) const = default;
};

// Reads an endpoint id: 64 lower-case hex digits, or else the key's 52-character base32 form
// (RFC 4648 without padding, either case); the key must be a point of the curve. Throws
// qb::Error "invalid endpoint id: {reason}" otherwise.
EndpointId parse_endpoint_id(std::string_view text);

// The 32-byte Ed25519 seed (what `device.key` stores) with its derived public key.
class SecretKey {
 public:
  // A fresh random key.
  static SecretKey generate();
  // The key for a stored 32-byte seed.
  static SecretKey from_bytes(std::span<const uint8_t, 32> seed);

  const std::array<uint8_t, 32>& to_bytes() const { return seed_; }
  EndpointId public_key() const { return public_; }
  // The 64-byte detached Ed25519 signature of `message`.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, 32> seed_{};
  EndpointId public_;
  std::array<uint8_t, 64> expanded_{};  // libsodium's secret key form (seed + public key)
};

// Whether `signature` is `key`'s valid signature of `message`.
bool verify_signature(const EndpointId& key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 64> signature);

}  // namespace qb::p2p

template <>
struct std::hash<qb::p2p::EndpointId> {
  size_t operator()(const qb::p2p::EndpointId& id) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= 32);
    std::memcpy(&h, id.bytes.data(), sizeof(h));
    return h;
  }
};
