#include "platform/crypto/hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cstdint>

namespace qb {

namespace {

// From this size on OpenSSL hashes, with the processor's SHA instructions, several times
// libsodium's speed (each small shared file is hashed on both sides). Below it libsodium, whose
// plain C costs less than OpenSSL's call for a short text.
constexpr size_t kLargeInput = 256;
// But OpenSSL is opened on first use, and opening it (libssl, libcrypto, its configuration) costs
// a process as much time as libsodium spends on about a megabyte: a short-lived command that
// hashes a few records, like the recall hook on every prompt, would pay milliseconds to save
// microseconds. So the large inputs go to libsodium until this many bytes of them were hashed
// in this process (or one input is that large), and to OpenSSL from then on.
constexpr uint64_t kWorthOpening = uint64_t{1} << 20;
std::atomic<uint64_t> large_bytes_hashed{0};

bool through_openssl(size_t size) {
  if (size < kLargeInput) return false;
  return large_bytes_hashed.fetch_add(size, std::memory_order_relaxed) + size >= kWorthOpening;
}

}  // namespace

Sha256 sha256(std::string_view data) {
  Sha256 h;
  if (through_openssl(data.size())) {
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), h.data(), &len, EVP_sha256(), nullptr) == 1 && len == h.size()) return h;
  }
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
