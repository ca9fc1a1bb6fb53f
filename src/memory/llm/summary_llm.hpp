// The summariser's one question to an LLM: through the HTTP APIs when an API key is set, else
// through Claude Code under the user's own login (whose token use is logged to usage.jsonl), and
// the reading of the answer as one JSON object.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::llm {

// The time a Claude Code summary may take: the LLM time-out, at least 180 seconds.
std::chrono::seconds claude_summary_timeout(const settings::MemoryConfig& config);

// The reply text, or the backend's error.
std::string summary_llm(const settings::MemoryConfig& config, std::string_view system_text,
                        std::string_view user_text);

// The first JSON object of the reply after its last "</think>"; what follows the object is
// ignored. Throws "no JSON object in reply" or "bad JSON in reply" with the reader's message.
Json parse_llm_json(std::string_view reply);

}  // namespace qb::memory::llm
