// When the hash and base64 coders hand an input to OpenSSL rather than to libsodium.
#pragma once

#include <cstddef>

namespace qb {

// Whether an input of `size` bytes goes to OpenSSL, whose coder beats libsodium's from
// `faster_from` bytes on. OpenSSL is opened on first call, and opening it costs some 7 ms of
// loading and relocating: inputs that do not repay that (a settings file hashed at the desktop's
// start, an event id in the recall hook) stay with libsodium until OpenSSL is open. It is opened
// once such inputs add up to 64 KiB, in one shared file or in several small ones.
bool use_openssl_for(std::size_t size, std::size_t faster_from);

// Inputs adding up to `total` bytes are on their way (the files of a pull): when they would open
// OpenSSL, it is opened now on a thread of its own. Until it is open, small inputs go to
// libsodium rather than wait for the loading; one of 64 KiB or more waits.
void open_openssl_ahead(std::size_t total);

}  // namespace qb
