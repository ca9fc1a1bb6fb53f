// The learning memory as agents reach it: recording a learning, searching learnings (and the
// memory graph's facts when it is on), and earlier web research on a question. Each call reads
// the memory settings and opens the ledger anew; the embedder loads on the first call only.
#pragma once

#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"

namespace qb::cli::mcp {

nlohmann::json memory_record_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json memory_search_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json prior_work_tool(McpServer& server, const nlohmann::json& args);

}  // namespace qb::cli::mcp
