// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4), the form every record
// and reply of the program carries (screenshots, terminal output, images sent to a model); and
// its URL-safe form without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// `bytes` in padded standard base64; "" for none.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`.
void base64_encode_append(std::string& out, std::string_view bytes);

// The bytes `text` encodes. Nothing unless it is exactly what base64_encode writes: only the
// standard alphabet, the padding present, the unused bits zero, no white space.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out`, whose memory is reused (a large content decoded again and again is not
// allocated afresh each time); false, with `out` unspecified, where base64_decode gives nothing.
bool base64_decode_into(std::string& out, std::string_view text);

// `bytes` in URL-safe base64 without padding (RFC 4648, section 5): pairing codes, web push keys.
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, no character outside the URL-safe alphabet (white space included), no
// impossible length, no bits set past the last whole byte. Throws "invalid base64url at byte {}".
std::string base64url_decode(std::string_view text);

}  // namespace qb
