#include "platform/crypto/openssl_choice.hpp"

#include "lazy_bind.h"

namespace qb {

namespace {

// The size from which opening OpenSSL for one input pays.
constexpr std::size_t kOpenSslWorthOpening = 64 * 1024;
// The library OpenSSL's stubs open (cmake/lazy/openssl.s).
constexpr const char* kOpenSslSoname = "libssl.so.3";

}  // namespace

bool use_openssl_for(std::size_t size, std::size_t faster_from) {
  if (size < faster_from) return false;
  return size >= kOpenSslWorthOpening || qb_lazy_opened(kOpenSslSoname) != 0;
}

}  // namespace qb
