// Message framing of the pair, sync and team protocols: a 4-byte big-endian length, then the
// message bytes. The reader refuses lengths over kMaxMessage.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "p2p/endpoint.hpp"
#include "platform/error.hpp"

namespace qb::p2p {

inline constexpr uint32_t kMaxMessage = 64u * 1024 * 1024;

// Writes one frame (length, then bytes). Throws the stream's error; refuses messages whose
// length does not fit the 32-bit field before writing anything.
boost::asio::awaitable<void> write_message(BiStream& stream, std::span<const uint8_t> message);
// Reads exactly one frame; its buffer grows as the bytes arrive (at most twice what came, or
// 64 KiB), never to the announced length up front. Throws "message too large ({} bytes)" for a
// length over `limit` (kMaxMessage, or less for a protocol that answers strangers) and
// "peer closed the stream" (with the stream's error as cause) when the stream ends, is reset or
// the connection is lost.
boost::asio::awaitable<std::vector<uint8_t>> read_message(BiStream& stream, uint32_t limit = kMaxMessage);
// The same into `body`, whose memory is reused: a run of large messages is not given fresh
// memory for each.
boost::asio::awaitable<void> read_message_into(BiStream& stream, std::vector<uint8_t>& body,
                                               uint32_t limit = kMaxMessage);

// Runs `op`; an error escaping it gains `outer` as context, the stream's error becoming its cause
// (each protocol words a broken stream its own way).
template <typename T>
boost::asio::awaitable<T> stream_failure_as(const char* outer, boost::asio::awaitable<T> op) {
  std::optional<Error> failure;
  try {
    co_return co_await std::move(op);
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  failure->context(outer);
  throw *failure;
}

// The two halves of reading a frame, for protocols that word their own errors. The length of the
// next frame, or nothing when the stream ends cleanly before its first byte; throws the stream's
// error (an end inside the length included).
boost::asio::awaitable<std::optional<uint32_t>> read_frame_length(BiStream& stream);
// A body of `len` bytes, its buffer growing as above; throws the stream's error.
boost::asio::awaitable<std::vector<uint8_t>> read_frame_body(BiStream& stream, uint32_t len);
// Awaited with the bytes the buffer is about to grow by, before it grows: a reader whose memory
// other readers share takes them there (it may wait for them, or throw to give up).
using BodyRoom = std::function<boost::asio::awaitable<void>(size_t more)>;
// The same into `body`, asking `room` (when set) before each growth.
boost::asio::awaitable<void> read_frame_body_into(BiStream& stream, uint32_t len, std::vector<uint8_t>& body,
                                                  const BodyRoom& room);

}  // namespace qb::p2p
