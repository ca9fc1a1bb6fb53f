#include "platform/crypto/openssl_choice.hpp"

#include <atomic>
#include <cstdint>

#include "lazy_bind.h"

namespace qb {

namespace {

// Opening OpenSSL pays once the inputs it would code faster add up to this: one shared file of
// that size, or a pull's first few small ones (libsodium's constant-time base64 is several times
// slower), while a command that codes a few short records (the recall hook on every prompt, the
// desktop's settings files at start) never opens it.
constexpr std::uint64_t kOpenSslWorthOpening = 64 * 1024;
// The library OpenSSL's stubs open (cmake/lazy/openssl.s).
constexpr const char* kOpenSslSoname = "libssl.so.3";

std::atomic<std::uint64_t> bytes_it_would_code{0};

}  // namespace

bool use_openssl_for(std::size_t size, std::size_t faster_from) {
  if (size < faster_from) return false;
  if (qb_lazy_opened(kOpenSslSoname) != 0) return true;
  return bytes_it_would_code.fetch_add(size, std::memory_order_relaxed) + size >= kOpenSslWorthOpening;
}

}  // namespace qb
