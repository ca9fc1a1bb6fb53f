#include "platform/crypto/hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include "platform/crypto/openssl_choice.hpp"

namespace qb {

namespace {

// From this size on OpenSSL hashes faster, with the processor's SHA instructions: several times
// libsodium's speed from a few hundred bytes on (each small shared file is hashed on both sides).
// Below it libsodium, whose plain C costs less than OpenSSL's call for a short text.
constexpr size_t kHashOpenSslFrom = 256;

// OpenSSL's SHA-256, fetched once: with EVP_sha256() every EVP_Digest fetches it again from the
// library's store, under its lock, which cost several times the hashing of a short text and made
// the threads of a bulk store wait for each other. Null when OpenSSL has none.
const EVP_MD* openssl_sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256 sha256(std::string_view data) {
  Sha256 h;
  if (use_openssl_for(data.size(), kHashOpenSslFrom)) {
    unsigned int len = 0;
    const EVP_MD* md = openssl_sha256();
    if (md && EVP_Digest(data.data(), data.size(), h.data(), &len, md, nullptr) == 1 && len == h.size()) return h;
  }
  // libsodium's SHA-256 is plain C that needs no sodium_init().
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return h;
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
  Sha256 h;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_auth_hmacsha256_final(&state, h.data());
  return h;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h = sha256(data);
  return to_hex(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

}  // namespace qb
