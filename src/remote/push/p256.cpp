/*
 * Wraps OpenSSL's P-256 operations for the push code: making keys, signing, and agreeing on a
 * shared secret. Private keys travel as 32-byte big-endian scalars and public keys as 65-byte
 * uncompressed points. A scalar is range-checked before from_scalar derives its point and builds
 * the EVP key, and a peer's point goes through p256_point before shared_secret uses it. OpenSSL
 * objects are held by owning pointers, so a failure that throws midway still frees them.
 */
#include "remote/push/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"

namespace qb::remote::push {

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// Clears the number before freeing it, because these BIGNUMs hold private scalars.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

using Group = std::unique_ptr<EC_GROUP, GroupFree>;

Group p256_group() {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) fail("cannot set up P-256");
  return group;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An EVP key from parameters; `priv` may be null for a public key alone.
std::shared_ptr<EVP_PKEY> key_from(const BIGNUM* priv, std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)))
    fail("cannot build a P-256 key");
  // The builder only refers to `priv` and `point` until this call copies them, so both must stay
  // alive up to here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    fail("cannot build a P-256 key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

// A valid scalar lies between 1 and n - 1; zero would give the point at infinity, which is no
// public key.
bool p256_scalar_valid(std::string_view scalar) {
  // The order n of the P-256 group, big-endian.
  static constexpr unsigned char kOrder[32] = {
      0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  if (scalar.size() != 32) return false;
  bool zero = true;
  for (char c : scalar) zero = zero && c == 0;
  // For big-endian strings of equal length, memcmp orders them as numbers. The order itself
  // compares as 0 and is refused; the same bytes ending in 0x50 are accepted.
  return !zero && std::memcmp(scalar.data(), kOrder, 32) < 0;
}

std::string p256_new_scalar() {
  // Rejection sampling: a random 32-byte string is a valid scalar but for a chance near 2^-32.
  std::string scalar(32, '\0');
  // Drawing again, rather than reducing modulo n, keeps all valid scalars equally likely.
  do random_bytes(scalar.data(), scalar.size());
  while (!p256_scalar_valid(scalar));
  return scalar;
}

P256Key P256Key::from_scalar(std::string_view scalar) {
  if (!p256_scalar_valid(scalar)) fail("invalid P-256 private key");
  Group group = p256_group();
  std::unique_ptr<BIGNUM, BnFree> d(BN_bin2bn(bytes(scalar), int(scalar.size()), nullptr));
  if (!d) fail("invalid P-256 private key");
  std::unique_ptr<EC_POINT, PointFree> pub(EC_POINT_new(group.get()));
  // One format byte, 0x04, then 32 bytes each for x and y.
  std::string point(65, '\0');
  // With the scalar in this position and no other point, the result is d times the group's
  // generator.
  if (!pub || !EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(), nullptr) != 65)
    fail("cannot derive a P-256 public key");
  return P256Key(key_from(d.get(), point), point);
}

P256Key P256Key::generate() {
  std::string scalar = p256_new_scalar();
  P256Key key = from_scalar(scalar);
  // The key holds its own copy of the number, so the local bytes can be wiped.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return key;
}

std::string P256Key::scalar() const {
  // Starting from null makes OpenSSL allocate the BIGNUM, which then belongs to this method.
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) fail("cannot read a P-256 private key");
  std::unique_ptr<BIGNUM, BnFree> owned(d);
  std::string out(32, '\0');
  // Padding keeps the leading zeros: a scalar of 1 comes out as 31 zero bytes and 0x01, a form
  // from_scalar takes back.
  BN_bn2binpad(d, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

std::string P256Key::sign_es256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign call, without a buffer, only asks for the largest possible signature
  // size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(data), data.size()) <= 0)
    fail("cannot sign with the P-256 key");
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(data), data.size()) <= 0)
    fail("cannot sign with the P-256 key");
  const unsigned char* p = bytes(der);
  // A DER signature varies in length, so the parse uses `len` as the second call set it, not the
  // size of the buffer.
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  if (!sig) fail("cannot sign with the P-256 key");
  std::string raw(64, '\0');
  // ES256 wants r and s as fixed 32-byte halves, not DER. An r of only 31 significant bytes gets
  // one leading zero, so s still starts at byte 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return raw;
}

std::string P256Key::shared_secret(std::string_view peer) const {
  // Checks the peer's point and brings it to the uncompressed form before a key is built from it.
  auto point = p256_point(peer);
  if (!point) fail("not a P-256 public key");
  auto peer_key = key_from(nullptr, *point);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    fail("cannot agree on a P-256 secret");
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) <= 0)
    fail("cannot agree on a P-256 secret");
  // The first derive call gave only an upper size; this cuts the string to the bytes actually
  // written.
  secret.resize(len);
  return secret;
}

// Reads any encoding of a point that OpenSSL accepts and returns it uncompressed, so a 33-byte
// compressed key comes back as 65 bytes. Malformed input gives nothing, while a failure to set up
// the group throws.
std::optional<std::string> p256_point(std::string_view point) {
  Group group = p256_group();
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(group.get()));
  // The single byte 0 decodes as the point at infinity, so decoding alone is not enough and that
  // case is refused separately.
  if (!p || point.empty() || EC_POINT_oct2point(group.get(), p.get(), bytes(point), point.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), p.get()) || EC_POINT_is_on_curve(group.get(), p.get(), nullptr) != 1)
    return std::nullopt;
  std::string out(65, '\0');
  if (EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                         out.size(), nullptr) != 65)
    return std::nullopt;
  return out;
}

}  // namespace qb::remote::push
