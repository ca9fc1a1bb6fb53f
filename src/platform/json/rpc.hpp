// JSON-RPC 2.0 envelopes: the four kinds of message the program sends (a request, a notification,
// a result, an error), and the text of an error that comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/member.hpp"

namespace qb {

inline Json rpc_request(const Json& id, std::string_view method, Json params) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// A notification without parameters leaves "params" out.
inline Json rpc_notification(std::string_view method) { return {{"jsonrpc", "2.0"}, {"method", method}}; }
inline Json rpc_notification(std::string_view method, Json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

inline Json rpc_result(const Json& id, Json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

inline Json rpc_error(const Json& id, int64_t code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The "message" of an answer's "error" when it is a string, else nothing.
inline std::optional<std::string> rpc_error_message(const Json& error) {
  const Json* text = member(error, "message");
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace qb
