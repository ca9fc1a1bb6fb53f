// What every hook handler shares: reading the agent's payload into a HookInput, the answer form,
// the per-session files under the memory home's cache folder, and how a failed step is logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/project_identity.hpp"
#include "memory/recall/graph_facts.hpp"
#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::hooks {

// Payloads longer than this count as no JSON; a hook reads no more of its standard input.
inline constexpr size_t kMaxHookPayload = 16u << 20;

// The payload as every handler sees it: the one JSON value of the text (white space around it
// allowed), read by the strict reader. Nothing for a text longer than kMaxHookPayload, that is
// not UTF-8 or not JSON, nests deeper than the reader allows or gives a key twice.
std::optional<Json> read_hook_payload(std::string_view text);

// Reads the payload text as read_hook_payload does: an object (or an array of exactly five values
// in the order session_id, transcript_path, cwd, prompt, source), session_id a text, the others
// text or null. Anything else, a key given twice included, gives the empty input.
ledger::HookInput read_hook_input_text(std::string_view text);
// The same rules on a payload read_hook_payload gave (null for none).
ledger::HookInput read_hook_input_value(const Json& payload);

// {"hookSpecificOutput":{"additionalContext":text,"hookEventName":event}} as compact JSON.
std::string hook_output(std::string_view event, std::string_view context);
// Compact JSON with keys in byte order and non-ASCII written as UTF-8: the form of every answer.
std::string answer_text(const Json& value);
// The trimmed additionalContext of an answer text; nothing when absent, not a text, or blank.
std::optional<std::string> additional_context(std::string_view answer);

// The word a log line shows for where the recall digest got its graph facts.
std::string_view recall_source_word(recall::GraphStatus status);

// "{home}/cache/{kind}/{slug of session}{extension}".
std::filesystem::path session_cache_path(const settings::MemoryConfig& config, std::string_view kind,
                                         std::string_view session, std::string_view extension);

// The texts already put in front of the session's agent; empty when missing or unreadable.
std::vector<std::string> load_shown(const settings::MemoryConfig& config, std::string_view session);
// Prunes shown files older than two days, then writes the list; failures are logged.
void save_shown(const settings::MemoryConfig& config, std::string_view session, const std::vector<std::string>& shown);

std::filesystem::path prompt_cache_path(const settings::MemoryConfig& config, std::string_view session);
// The session's kept prompt; nothing for an empty session id, an unreadable file or a blank text.
std::optional<std::string> last_prompt(const settings::MemoryConfig& config, std::string_view session);

// "{step}: {error with its causes}" in memory.log.
void log_failure(const settings::MemoryConfig& config, std::string_view step, const std::exception& error);

bool feature_on(const settings::MemoryConfig& config, settings::AgentFeature feature);

// The current time with six fraction digits, the form of started_at and prompt_at.
std::string now_micros();

}  // namespace qb::memory::hooks
