/*
 * Opens a session with the graph server and runs tool calls over it, one blocking POST at a time.
 * The handshake comes first; the session id a reply hands out is stored in the client and sent
 * with each later POST. Replies arrive as plain JSON or as an event stream, and both end up as one
 * JSON value. A tool call then unwraps that value from the several shapes a tool result can take
 * and turns tool errors into exceptions.
 */
#include "memory/graph/client.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/rpc.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::graph {

namespace {

// Used both in the initialize request and in the header of each POST, so the two cannot disagree.
constexpr std::string_view kProtocolVersion = "2025-06-18";
// Replies are a few JSON documents; a listing of 10,000 episodes stays far below this.
constexpr size_t kMaxReply = size_t{64} << 20;

bool visible_ascii_or_tab(std::string_view text) {
  // Reading bytes as unsigned matters: as signed values, bytes from 0x80 up would be negative.
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// JSON equality as the reply matching needs it: a number matches only a number of the same kind.
bool same_id(const Json& a, const Json& b) {
  // Only integer and float are told apart: 1 does not match 1.0, while signed and unsigned
  // integers go on to the value comparison.
  if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && a == b;
  return a.type() == b.type() && a == b;
}

}  // namespace

GraphClient graph_enabled(const settings::MemoryConfig& config) {
  if (config.features_off & settings::feature_bit(settings::AgentFeature::memory_graph))
    fail("the memory graph is turned off ({}=off)", settings::agent_feature_env(settings::AgentFeature::memory_graph));
  return graph_open(config.graph_url, config.net_timeout);
}

GraphClient graph_open(std::string url, settings::Duration timeout) {
  // Starts from the shared client's options so that only the body limit differs.
  io::MemoryHttpClient base = io::http_client(timeout);
  HttpClientOptions options = base.options();
  options.max_body = kMaxReply;
  GraphClient client{std::move(url), std::nullopt, io::MemoryHttpClient(options), 1};
  try {
    graph_initialize(client);
    return client;
  } catch (const std::exception& e) {
    // An error not worth retrying leaves unchanged; any other is dropped here, and the second
    // attempt's outcome counts.
    if (!io::worth_retrying(e)) throw;
  }
  std::this_thread::sleep_for(io::kRetryPause);
  try {
    graph_initialize(client);
  } catch (Error& e) {
    e.context("graphiti handshake");
    throw;
  }
  return client;
}

void graph_initialize(GraphClient& client) {
  // A retry reuses the client, so an id left by a failed handshake must not be sent with the new
  // one.
  client.session_id.reset();
  Json init = rpc_request(0, "initialize",
                          {{"capabilities", Json::object()},
                           {"clientInfo", {{"name", "quillbarrow-memory"}, {"version", "0.1.0"}}},
                           {"protocolVersion", kProtocolVersion}});
  Json reply = graph_post(client, init);
  // A JSON-RPC error comes inside an otherwise normal reply and would go unnoticed without this
  // check.
  if (reply.is_object() && reply.contains("error")) fail("initialize failed: {}", dump_json(reply["error"]));
  // Sent only after initialize succeeded, and already with the session id from its reply.
  graph_post(client, rpc_notification("notifications/initialized"));
}

Json graph_post(GraphClient& client, const Json& message) {
  HttpHeaders headers{{"Content-Type", "application/json"},
                      {"Accept", "application/json, text/event-stream"},
                      {"MCP-Protocol-Version", std::string(kProtocolVersion)}};
  if (client.session_id) headers.emplace_back("Mcp-Session-Id", *client.session_id);
  HttpResponse response;
  try {
    response = client.http.post(client.url, std::move(headers), dump_json(message));
  } catch (Error& e) {
    e.context("graphiti unreachable");
    throw;
  }
  response = io::check_http_status(std::move(response), "graphiti");
  // The latest id offered wins. A value with other bytes is ignored, and the id held so far stays.
  if (auto session = response.header("mcp-session-id"); session && visible_ascii_or_tab(*session))
    client.session_id = *session;
  auto type = response.header("content-type");
  const bool stream = type && visible_ascii_or_tab(*type) && type->starts_with("text/event-stream");
  if (response.body_error) throw Error(*response.body_error);
  const std::string& body = response.body;
  // Without an id there is no reply to read, whatever the body holds. The check also keeps the
  // lookup of the id below valid.
  if (!message.contains("id") || trim_white_space(body).empty()) return nullptr;
  if (!stream) return parse_json_strict(body);
  return match_event_stream(body, message["id"]);
}

// Collects the data of one event until a blank line, then tests it as a whole. Events that do not
// parse or carry another id are passed over, and a later match replaces an earlier one.
Json match_event_stream(std::string_view body, const Json& id) {
  std::optional<Json> held;
  std::string data;
  auto finish_event = [&] {
    if (data.empty()) return;
    try {
      Json value = parse_json_strict(data);
      if (value.is_object() && value.contains("id") && same_id(value["id"], id)) held = std::move(value);
    } catch (const std::exception&) {
      // Not a message of ours; dropped.
    }
    data.clear();
  };
  size_t start = 0;
  while (start <= body.size()) {
    size_t lf = body.find('\n', start);
    // A body ending in a line feed leaves `start` at its end; stopping here avoids reading an
    // extra blank line. A last line without a line feed is still handled.
    if (lf == std::string_view::npos && start == body.size()) break;
    std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r') && lf != std::string_view::npos) line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      // After the loop, `b` is the offset just past the leading white space: for two blanks and a
      // brace it goes 0, 1, 2 and stays at 2.
      size_t i = 0, b = 0;
      while (i < rest.size() && is_white_space(next_char(rest, i))) b = i;
      data += rest.substr(b);
    } else if (trim_white_space(line).empty()) {
      finish_event();
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // The last event may lack its closing blank line.
  finish_event();
  if (!held) fail("no response for request {} in event stream", dump_json(id));
  return std::move(*held);
}

Json graph_call_tool(GraphClient& client, std::string_view tool, const Json& arguments) {
  // Ids start at 1 because initialize uses 0. The number is used up even if the call fails, so a
  // late reply cannot match a newer request.
  const uint64_t id = client.next_id++;
  Json reply = graph_post(client, rpc_request(id, "tools/call", {{"arguments", arguments}, {"name", tool}}));
  if (reply.is_object() && reply.contains("error")) {
    const Json& error = reply["error"];
    fail("{}: {}", tool, rpc_error_message(error).value_or("error"));
  }
  Json result = reply.is_object() && reply.contains("result") ? reply["result"] : Json(nullptr);
  Json value;
  // Structured content wins, and its `result` member is unwrapped if present. Otherwise the first
  // content block's text is parsed as JSON, and text that does not parse is wrapped: Queued
  // becomes an object whose `message` is "Queued".
  if (result.is_object() && result.contains("structuredContent") && !result["structuredContent"].is_null()) {
    const Json& structured = result["structuredContent"];
    value = structured.is_object() && structured.contains("result") ? structured["result"] : structured;
  } else {
    std::string text;
    if (result.is_object() && result.contains("content") && result["content"].is_array() &&
        !result["content"].empty()) {
      const Json& first = result["content"][0];
      if (first.is_object() && first.contains("text") && first["text"].is_string()) text = first["text"];
    }
    try {
      value = parse_json_strict(text);
    } catch (const std::exception&) {
      value = Json{{"message", text}};
    }
  }
  // A tool can fail through the `isError` flag or through a non-null `error` member in its value.
  // A text `error` is reported as it is; otherwise the whole value is dumped into the message.
  const bool is_error = result.is_object() && result.contains("isError") && result["isError"] == true;
  const bool value_error = value.is_object() && value.contains("error") && !value["error"].is_null();
  if (is_error || value_error) {
    if (value_error && value["error"].is_string()) fail("{}: {}", tool, value["error"].get<std::string>());
    fail("{}: {}", tool, dump_json(value));
  }
  return value;
}

}  // namespace qb::memory::graph
