// `qb mcp`: the MCP server a coding agent starts as a child and talks to over standard input and
// output, one JSON-RPC message a line. The server keeps no protocol state; the agent feature
// switches are read afresh for every request that needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::cli::mcp {

struct RemoteRunSlot;
struct RemoteRunSlotDeleter {
  void operator()(RemoteRunSlot* slot) const;
};

struct McpServer {
  core::store::Store store;
  core::llm::Llm llm;
  core::store::RepoContext repo;  // of the folder the server was started in
  // The one remote browser run the agent may hold open; empty at start.
  std::unique_ptr<RemoteRunSlot, RemoteRunSlotDeleter> remote;

  // The switched-off agent features, read now; only memory_graph when the settings can't be read.
  uint16_t disabled_features() const;
};

// The whole of `qb mcp`: opens the store and the LLM client, then answers lines until standard
// input ends. Fails with the store, configuration, read or write error that stopped it, or
// "reading standard input: a line is not valid UTF-8", unanswered.
void run_mcp_server();

// The `tools/call` result for a tool's value: the value as JSON text and as structuredContent;
// a value carrying `_image` becomes an image item and the text of the rest, without
// structuredContent.
nlohmann::json tool_value_result(nlohmann::json value);

// The answer to one parsed message, or nothing for a notification (no `id`, or not an object).
std::optional<nlohmann::json> handle_request(McpServer& server, const nlohmann::json& request);

}  // namespace qb::cli::mcp
