#include "p2p/identity.hpp"

#include <sodium.h>

#include <stdexcept>

#include "platform/error.hpp"

namespace qb::p2p {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("the crypto library could not start");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EndpointId::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string EndpointId::fmt_short() const { return to_string().substr(0, 10); }

EndpointId parse_endpoint_id(std::string_view text) {
  if (text.size() != 64) {
    fail("invalid endpoint id: expected 64 hex digits, got {} characters", text.size());
  }
  EndpointId id;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) fail("invalid endpoint id: not a hex digit at position {}", hi < 0 ? 2 * i : 2 * i + 1);
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Not every 32-byte string is a curve point; a peer could never prove such a key.
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(id.bytes.data()) != 1) {
    fail("invalid endpoint id: not an Ed25519 public key");
  }
  return id;
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_bytes(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  SecretKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  crypto_sign_ed25519_seed_keypair(key.public_.bytes.data(), key.expanded_.data(), key.seed_.data());
  return key;
}

std::array<uint8_t, 64> SecretKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

bool verify_signature(const EndpointId& key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             key.bytes.data()) == 0;
}

}  // namespace qb::p2p
