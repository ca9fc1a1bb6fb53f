// SHA-256 and hex text: content ids, event ids and file checks all hash the same way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

using Sha256 = std::array<uint8_t, 32>;

// The SHA-256 digest of `data`.
Sha256 sha256(std::string_view data);
// The HMAC-SHA-256 of `data` under `key`.
Sha256 hmac_sha256(std::string_view key, std::string_view data);
// 64 lower-case hex digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// `bytes` as lower-case hex, two digits a byte.
std::string to_hex(std::string_view bytes);

}  // namespace qb
