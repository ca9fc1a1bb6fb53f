#include "platform/crypto/hash.hpp"

#include <sodium.h>

namespace qb {

Sha256 sha256(std::string_view data) {
  Sha256 h;
  // libsodium's SHA-256 is plain C that needs no sodium_init().
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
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
