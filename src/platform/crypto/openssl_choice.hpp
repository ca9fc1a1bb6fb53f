// When the hash and base64 coders hand an input to OpenSSL rather than to libsodium.
#pragma once

#include <cstddef>

namespace qb {

// Whether an input of `size` bytes goes to OpenSSL, whose coder beats libsodium's from
// `faster_from` bytes on. OpenSSL is opened on first call, and opening it costs some 7 ms of
// loading and relocating: an input that does not repay that (a settings file hashed at the
// desktop's start) stays with libsodium until something else has opened OpenSSL; from 64 KiB on
// (a shared file) it is opened.
bool use_openssl_for(std::size_t size, std::size_t faster_from);

}  // namespace qb
