/*
 * Looks a tool up, refuses it when its feature bit is set, and otherwise runs its handler.
 */
#include "cli/mcp/dispatch.hpp"

#include <fmt/format.h>

#include "cli/mcp/catalogue.hpp"
#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli::mcp {

ToolOutcome call_tool(McpServer& server, std::string_view name, const nlohmann::json& args) {
  try {
    const McpTool* tool = find_tool(name);
    // fail throws, so a switched-off tool leaves through the catch below as a ToolFailure and its
    // handler never runs.
    if (tool && tool->feature && (server.disabled_features() & memory::settings::feature_bit(*tool->feature)))
      fail("`{}` is turned off in Quillbarrow (turn it on with `qb agent on {}`)", name, word(*tool->feature));
    if (!tool) return UnknownTool{std::string(name)};
    return tool->run(server, args);
  } catch (const std::exception& e) {
    return ToolFailure{chain_text(e)};
  }
}

}  // namespace qb::cli::mcp
