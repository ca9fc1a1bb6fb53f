// P-256 keys for web push on OpenSSL: the VAPID key pair (a scalar on disk, ES256 signatures
// with raw r||s) and the browser's public point.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace qb::remote::push {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class P256Key {
 public:
  // A key pair from its private scalar: 32 bytes, big-endian, not zero and below the group
  // order. Throws "invalid P-256 private key" otherwise.
  static P256Key from_scalar(std::string_view scalar);
  // A new key pair from the system's secure random source.
  static P256Key generate();

  // The private scalar, 32 bytes (leading zero bytes kept).
  std::string scalar() const;
  // The public point, uncompressed SEC1: 0x04, X, Y (65 bytes).
  const std::string& public_point() const { return public_; }
  // ES256 over `data`: SHA-256, ECDSA, the signature as r||s of 32 bytes each.
  std::string sign_es256(std::string_view data) const;
  // The ECDH shared secret (the X coordinate, 32 bytes) with the public point `peer`.
  std::string shared_secret(std::string_view peer) const;

  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  P256Key(std::shared_ptr<EVP_PKEY> key, std::string public_point)
      : key_(std::move(key)), public_(std::move(public_point)) {}
  std::shared_ptr<EVP_PKEY> key_;
  std::string public_;
};

// Whether `scalar` is a P-256 private key: 32 bytes, big-endian, not zero and below the group
// order. Needs no OpenSSL.
bool p256_scalar_valid(std::string_view scalar);
// A new private scalar from the system's secure random source. Needs no OpenSSL.
std::string p256_new_scalar();

// The uncompressed form (65 bytes) of `point`, a SEC1 encoding of a point on P-256, or nothing
// when it is not one.
std::optional<std::string> p256_point(std::string_view point);

}  // namespace qb::remote::push
