#include "platform/crypto/ids.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace qb {

namespace {
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe can run
    return true;
  }();
  (void)ready;
}
}  // namespace

void random_bytes(void* out, size_t size) {
  ensure_sodium();
  randombytes_buf(out, size);
}

std::string new_id() {
  ensure_sodium();
  std::string id(6, ' ');
  for (auto& c : id) c = kIdAlphabet[randombytes_uniform(static_cast<uint32_t>(kIdAlphabet.size()))];
  return id;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), bytes);
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string unique_hex(size_t bytes) {
  static std::atomic<uint64_t> next = [] {
    uint64_t start = 0;
    random_bytes(&start, sizeof start);
    return start;
  }();
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t value = next.fetch_add(1, std::memory_order_relaxed);
  std::string hex(2 * std::min<size_t>(bytes, 8), '0');
  for (size_t i = hex.size(); i > 0; --i, value >>= 4) hex[i - 1] = kDigits[value & 15];
  return hex;
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace qb
