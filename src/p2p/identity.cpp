/*
 * Reads, writes and makes Ed25519 identities on top of libsodium. Text becomes an id only after
 * its length, its characters and the point itself have been checked. A secret key grows from a
 * 32-byte seed, from which the public key and the expanded signing key are derived, so the same
 * seed gives the same identity.
 */
#include "p2p/identity.hpp"

#include <sodium.h>

#include <stdexcept>

#include "platform/error.hpp"

namespace qb::p2p {
namespace {

void ensure_sodium() {
  // Runs once, even with several threads; sodium_init gives 1 when already started, hence the >=
  // 0. A failure is remembered, so later calls throw as well.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("the crypto library could not start");
}

// Lower-case hex only: the 64-character form is the one every record writes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 4648 base32 (A-Z, 2-7), after upper-casing.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// 52 base32 characters without padding: 260 bits, the last 4 of which must be zero.
EndpointId decode_base32(std::string_view text) {
  // The caller guarantees 52 characters; a longer text could write past the 32 bytes.
  EndpointId id;
  uint32_t acc = 0;
  int bits = 0;
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = base32_value(text[i]);
    if (v < 0) fail("invalid endpoint id: not a base32 character at position {}", i);
    acc = acc << 5 | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // "CA" gives 2 and 0: acc is 64 with 10 bits, so the byte is 64 >> 2 = 16 and 2 bits stay
      // for the next one.
      id.bytes[out++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Otherwise 16 different last characters would decode to the same id.
  if (acc != 0) fail("invalid endpoint id: non-zero trailing bits");
  return id;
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
  EndpointId id;
  if (text.size() == 64) {
    for (size_t i = 0; i < 32; ++i) {
      int hi = hex_value(text[2 * i]);
      int lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        fail("invalid endpoint id: not a lower-case hex digit at position {}", hi < 0 ? 2 * i : 2 * i + 1);
      }
      id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  } else if (text.size() == 52) {
    id = decode_base32(text);
  } else {
    fail("invalid endpoint id: expected 64 hex digits or 52 base32 characters, got {} characters", text.size());
  }
  // Not every 32-byte string is a curve point; a peer could never prove such a key.
  ensure_sodium();
  // This also refuses small-order points and non-canonical encodings, whichever text form was
  // read.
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
  // Unlike a plain memset of a dying buffer, sodium_memzero is not optimized away.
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

// There is no start check here: a key built by from_bytes has already passed one.
std::array<uint8_t, 64> SecretKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

bool verify_signature(const EndpointId& key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 64> signature) {
  ensure_sodium();
  // libsodium returns 0 for a valid signature, so a mismatch gives false and not an exception.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             key.bytes.data()) == 0;
}

}  // namespace qb::p2p
