/*
 * Moves length-prefixed messages over a stream. A frame is read in two steps, the length and then
 * exactly that many body bytes; a body left partly unread would make the next length come from the
 * middle of a message. The whole-message readers add a size limit and one wording for stream
 * failures.
 */
#include "p2p/framing.hpp"

#include <algorithm>
#include <limits>

#include "platform/error.hpp"

namespace qb::p2p {

namespace {

constexpr size_t kFirstStep = 64 * 1024;

}  // namespace

boost::asio::awaitable<void> write_message(BiStream& stream, std::span<const uint8_t> message) {
  if (message.size() > std::numeric_limits<uint32_t>::max()) {
    fail("message too large ({} bytes)", message.size());
  }
  auto len = static_cast<uint32_t>(message.size());
  // A 300-byte message gets the header 0, 0, 1, 44.
  const uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  co_await stream.write_all(header);
  if (!message.empty()) co_await stream.write_all(message);
}

boost::asio::awaitable<std::optional<uint32_t>> read_frame_length(BiStream& stream) {
  uint8_t header[4];
  size_t have = 0;
  while (have < 4) {
    size_t n = co_await stream.read_some(std::span<uint8_t>(header).subspan(have));
    // Only an end before the first byte is clean: the peer may stop between frames but not within
    // a length.
    if (n == 0 && have == 0) co_return std::nullopt;
    if (n == 0) fail("stream finished early ({} of 4 bytes read)", have);
    have += n;
  }
  // No limit is applied here, so the caller has to judge the length before reading the body.
  co_return static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
      static_cast<uint32_t>(header[2]) << 8 | header[3];
}

boost::asio::awaitable<void> read_frame_body_into(BiStream& stream, uint32_t len, std::vector<uint8_t>& body,
                                                  const BodyRoom& room) {
  // The buffer grows with the bytes that have come, never ahead of them by more than it holds
  // (plus a first step): announcing a large frame and stalling costs the peer what it sent.
  size_t have = 0;
  body.clear();
  while (have < len) {
    // For 300 KiB the sizes run 64, 128, 256, 300 KiB; `room` is asked for 64, 64, 128 and 44,
    // which add up to `len`.
    size_t next = std::min<size_t>(len, std::max<size_t>(kFirstStep, 2 * have));
    if (room) co_await room(next - have);
    body.resize(next);
    co_await stream.read_exact(std::span<uint8_t>(body).subspan(have, next - have));
    have = next;
  }
}

boost::asio::awaitable<std::vector<uint8_t>> read_frame_body(BiStream& stream, uint32_t len) {
  std::vector<uint8_t> body;
  co_await read_frame_body_into(stream, len, body, {});
  co_return body;
}

boost::asio::awaitable<void> read_message_into(BiStream& stream, std::vector<uint8_t>& body, uint32_t limit) {
  uint8_t header[4];
  co_await stream_failure_as("peer closed the stream", stream.read_exact(header));
  uint32_t len = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                 static_cast<uint32_t>(header[2]) << 8 | header[3];
  // Thrown before the body buffer grows, and outside the wrapper, so it is not worded as a closed
  // stream.
  if (len > limit) fail("message too large ({} bytes)", len);
  // The empty `room` is a temporary held by reference: awaiting in this same expression keeps it
  // alive.
  co_await stream_failure_as("peer closed the stream", read_frame_body_into(stream, len, body, {}));
}

boost::asio::awaitable<std::vector<uint8_t>> read_message(BiStream& stream, uint32_t limit) {
  std::vector<uint8_t> body;
  co_await read_message_into(stream, body, limit);
  co_return body;
}

}  // namespace qb::p2p
