// The topic-change notice: when a prompt looks unrelated to the session's recent prompts while the
// transcript is already large, the agent is asked to suggest a fresh start. The last three prompt
// embeddings of a session are kept in cache/topic/<slug>.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/recall/models.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::hooks {

inline constexpr std::string_view kTopicNotice =
    "This prompt looks unrelated to the earlier work in this session. If so, suggest to the user (in one line, at "
    "the end of your answer) that /clear or a new tab would start fresh with less context to re-read. Don't clear "
    "anything yourself.";

// The notice, or nothing. Never fails.
std::optional<std::string> topic_notice(const settings::MemoryConfig& config, std::string_view session,
                                        std::string_view prompt, const std::optional<std::string>& transcript,
                                        recall::SearchModels& models = recall::builtin_models());

}  // namespace qb::memory::hooks
