// When the hash and base64 coders hand an input to OpenSSL rather than to libsodium.
#pragma once

#include <cstddef>

namespace qb {

// Whether an input of `size` bytes goes to OpenSSL, whose coder beats libsodium's from
// `faster_from` bytes on. OpenSSL is opened on first call, and opening it costs some 7 ms of
// loading and relocating: an input that does not repay that (a settings file hashed at the
// desktop's start, an event id in the recall hook) stays with libsodium until OpenSSL is open.
// It is opened for an input from 64 KiB on (a shared file), or once the inputs that would have
// gone to it add up to a megabyte (many small shared files).
bool use_openssl_for(std::size_t size, std::size_t faster_from);

}  // namespace qb
