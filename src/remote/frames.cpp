/*
 * Moves JSON values over a stream as length-prefixed frames and builds the records carried in
 * them. A server reads a frame, turns it into a RemoteRequest and answers with a reply that
 * repeats the request's id.
 */
#include "remote/frames.hpp"

#include <span>

#include "p2p/framing.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"

namespace qb::remote {

boost::asio::awaitable<std::optional<Json>> read_frame(p2p::BiStream& stream) {
  std::optional<uint32_t> len = co_await p2p::stream_failure_as("connection lost", p2p::read_frame_length(stream));
  if (!len) co_return std::nullopt;
  // Checked before the body is read, so the peer's length cannot demand an oversized buffer.
  if (*len > kMaxFrame) fail("frame too large ({} bytes)", *len);
  std::vector<uint8_t> body = co_await p2p::stream_failure_as("connection lost", p2p::read_frame_body(stream, *len));
  co_return parse_json_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string frame_body(const Json& value) {
  return dump_json(value);
}

boost::asio::awaitable<void> write_frame(p2p::BiStream& stream, const Json& value) {
  // Kept in a named local because the span below points into it until the write completes.
  const std::string body = frame_body(value);
  co_await p2p::write_message(stream, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

RemoteRequest RemoteRequest::from_json(const Json& value) {
  RemoteRequest request{nullptr, "", Json::object()};
  if (!value.is_object()) return request;
  if (auto it = value.find("id"); it != value.end()) request.id = *it;
  if (auto it = value.find("name"); it != value.end() && it->is_string()) request.name = it->get<std::string>();
  // Any JSON type is taken as it stands: an explicit null stays null, and only a missing key
  // leaves {}.
  if (auto it = value.find("args"); it != value.end()) request.args = *it;
  return request;
}

Json reply_ok(const Json& id, Json value) {
  return Json{{"id", id}, {"ok", true}, {"value", std::move(value)}};
}

Json reply_error(const Json& id, std::string error) {
  return Json{{"id", id}, {"ok", false}, {"error", std::move(error)}};
}

}  // namespace qb::remote
