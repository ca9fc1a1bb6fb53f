#include "platform/crypto/openssl_choice.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>

#include "lazy_bind.h"
#include "platform/async/thread_group.hpp"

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

// An opening ahead of use: while it runs, asking whether the library is open would wait for the
// loader's lock it holds.
enum class Ahead { none, opening, open };
std::atomic<Ahead> ahead{Ahead::none};

}  // namespace

bool use_openssl_for(std::size_t size, std::size_t faster_from) {
  if (size < faster_from) return false;
  switch (ahead.load(std::memory_order_acquire)) {
    case Ahead::open:
      return true;
    case Ahead::opening:
      return size >= kOpenSslWorthOpening;  // worth the wait, as it would be worth the opening
    case Ahead::none:
      break;
  }
  if (qb_lazy_opened(kOpenSslSoname) != 0) return true;
  return bytes_it_would_code.fetch_add(size, std::memory_order_relaxed) + size >= kOpenSslWorthOpening;
}

void open_openssl_ahead(std::size_t total) {
  if (total < kOpenSslWorthOpening || ahead.load(std::memory_order_acquire) != Ahead::none ||
      qb_lazy_opened(kOpenSslSoname) != 0)
    return;
  Ahead expected = Ahead::none;
  if (!ahead.compare_exchange_strong(expected, Ahead::opening)) return;
  // Nobody waits for it: a process that ends meanwhile waits for the loading at its exit, which
  // takes the loader's lock too.
  async::ThreadGroup::background().spawn([] {
    (void)EVP_sha256();  // the first call of a stub opens the library
    ahead.store(Ahead::open, std::memory_order_release);
  });
}

}  // namespace qb
