// The frames of the session and agent protocols: a 4-byte big-endian length, then one JSON text
// of at most kMaxFrame bytes; and the request and reply records both servers exchange in them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/endpoint.hpp"
#include "platform/json/json.hpp"

namespace qb::remote {

inline constexpr uint32_t kMaxFrame = 16u * 1024 * 1024;

// One JSON value, or nothing when the peer finished its side cleanly between frames. Throws
// "connection lost" (the stream's error as cause) for an end or failure inside a frame,
// "frame too large ({} bytes)" before reading any body byte, or the JSON reader's error.
boost::asio::awaitable<std::optional<Json>> read_frame(p2p::BiStream& stream);
// Writes the value compactly, object keys in byte order; throws the stream's write error. The
// limit is the reader's to apply.
boost::asio::awaitable<void> write_frame(p2p::BiStream& stream, const Json& value);
// The body write_frame sends for `value`.
std::string frame_body(const Json& value);

struct RemoteRequest {
  Json id;        // copied into the reply; null when absent
  std::string name;  // empty when absent or not a string
  Json args;      // {} when absent

  // Read field by field from any value (a non-object reads as all defaults).
  static RemoteRequest from_json(const Json& value);
};

// {"id", "ok": true, "value"}.
Json reply_ok(const Json& id, Json value);
// {"id", "ok": false, "error"}: `error` is the failure's chain_text.
Json reply_error(const Json& id, std::string error);

}  // namespace qb::remote
