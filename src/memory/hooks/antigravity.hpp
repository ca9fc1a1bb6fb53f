// Antigravity's side of the hooks: its camelCase payloads read as the hook input and tool calls the
// handlers know, their answers written in its reply format, and the two small files per
// conversation that carry the turn marker and the pending failure hint between hook calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/ledger/project_identity.hpp"
#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::hooks {

// The payload has a conversationId, toolCall or hookEventName key.
bool is_antigravity_payload(const Json& payload);
ledger::HookInput read_antigravity_input(const Json& payload);
std::optional<std::string> antigravity_cwd(const Json& payload);
// Whether this invocation starts a turn not served yet; records it when so.
bool antigravity_new_turn(const settings::MemoryConfig& config, const ledger::HookInput& input, const Json& payload);

std::filesystem::path antigravity_hint_path(const settings::MemoryConfig& config, std::string_view session);
void save_antigravity_hint(const settings::MemoryConfig& config, std::string_view session, std::string_view text);
std::optional<std::string> take_antigravity_hint(const settings::MemoryConfig& config, std::string_view session);

struct ConvertedCall {
  Json call;  // the Claude Code PreToolUse shape
  bool is_command = false;
};
std::optional<ConvertedCall> antigravity_tool_call(const Json& payload);
Json antigravity_reply(const Json& answer, bool is_command);
// {"injectSteps":[{"systemMessage":{"systemMessage":joined}}]}; nothing when every text is blank.
std::optional<std::string> antigravity_context_reply(const std::vector<std::string>& texts);

}  // namespace qb::memory::hooks
