// Chrome native messaging: one JSON text per message, behind a 4-byte little-endian length, on
// the host's standard input and output; the status reports the host sends back; and the rule an
// SSH destination from the extension must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/json.hpp"

namespace qb::browser_link {

// The largest inbound message body Chrome may send.
inline constexpr uint32_t kNativeMessageLimit = 1u << 20;

// Reads one message from the blocking descriptor `fd`. Nothing when the input ends before a
// whole length field. Throws the read error, "message of {} bytes is too large" (the body is not
// read), an error for a body cut short, or "message is not JSON" over the parser's error. The
// body buffer grows as bytes arrive, never to the announced length up front.
std::optional<Json> read_native_message(int fd);

// Writes `value` as compact JSON behind its length; throws the first write error.
void write_native_message(int fd, const Json& value);

// {"error"?, "host", "state", "type": "status"}: "error" only when a text is given.
Json status_message(std::string_view state, std::string_view host, std::optional<std::string_view> error = std::nullopt);

// 1 to 255 bytes, not starting with "-", only ASCII letters, digits and `% - . : @ [ ] _`
// (so "user@host" and "[fe80::1%eth0]" pass). `text` is trimmed already.
bool is_host_name(std::string_view text);

}  // namespace qb::browser_link
