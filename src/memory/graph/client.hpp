// The client of the graph memory server: MCP over streamable HTTP, JSON-RPC 2.0 in POST
// requests, each reply read from a JSON body or from an event stream. One client per operation,
// opened through graph_enabled and dropped with it; every call blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/io/http.hpp"
#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::graph {

struct GraphClient {
  std::string url;
  std::optional<std::string> session_id;
  io::MemoryHttpClient http;
  uint64_t next_id = 1;
};

// Fails "the memory graph is turned off (QB_AGENT_MEMORY_GRAPH=off)" without a connection while
// the feature is off; otherwise graph_open with the settings' endpoint and network time-out.
GraphClient graph_enabled(const settings::MemoryConfig& config);
// Builds the client and runs the handshake, once more after 750 ms unless refused; a second
// failure carries the context "graphiti handshake".
GraphClient graph_open(std::string url, settings::Duration timeout);
// initialize (id 0), then the initialized notification.
void graph_initialize(GraphClient& client);
// One POST and its reply: the response object for a request, null for a notification or an
// empty body.
Json graph_post(GraphClient& client, const Json& message);
// One tools/call, its result unwrapped into one value; tool errors read "{tool}: {message}".
Json graph_call_tool(GraphClient& client, std::string_view tool, const Json& arguments);

// The reply to request `id` in an event-stream body: the last event whose data parses to a value
// with that id. Fails "no response for request {id} in event stream".
Json match_event_stream(std::string_view body, const Json& id);

}  // namespace qb::memory::graph
