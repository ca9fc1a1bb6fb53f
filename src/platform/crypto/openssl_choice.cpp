#include "platform/crypto/openssl_choice.hpp"

#include <atomic>
#include <cstdint>

#include "lazy_bind.h"

namespace qb {

namespace {

// The size from which opening OpenSSL for one input pays.
constexpr std::size_t kOpenSslWorthOpening = 64 * 1024;
// Opening it costs about what libsodium spends on a megabyte: once the inputs OpenSSL would code
// faster add up to that, it is opened (a pull of many small shared files), while a command that
// codes a few records (the recall hook on every prompt) never pays for it.
constexpr std::uint64_t kOpenSslWorthOpeningInAll = std::uint64_t{1} << 20;
// The library OpenSSL's stubs open (cmake/lazy/openssl.s).
constexpr const char* kOpenSslSoname = "libssl.so.3";

std::atomic<std::uint64_t> bytes_it_would_code{0};

}  // namespace

bool use_openssl_for(std::size_t size, std::size_t faster_from) {
  if (size < faster_from) return false;
  if (size >= kOpenSslWorthOpening || qb_lazy_opened(kOpenSslSoname) != 0) return true;
  return bytes_it_would_code.fetch_add(size, std::memory_order_relaxed) + size >= kOpenSslWorthOpeningInAll;
}

}  // namespace qb
