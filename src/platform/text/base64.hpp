// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4), the form every record
// and reply of the program carries (screenshots, terminal output, images sent to a model).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// `bytes` in padded standard base64; "" for none.
std::string base64_encode(std::string_view bytes);

// The bytes `text` encodes. Nothing unless it is exactly what base64_encode writes: only the
// standard alphabet, the padding present, the unused bits zero, no white space.
std::optional<std::string> base64_decode(std::string_view text);

// `bytes` in URL-safe base64 ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);
// The bytes of unpadded URL-safe base64 `text`, strictly: no padding, no character outside the
// alphabet (white space included), no impossible length, no bits set past the last whole byte.
// Throws Error "invalid base64url at byte {n}" otherwise.
std::string base64url_decode(std::string_view text);

}  // namespace qb
