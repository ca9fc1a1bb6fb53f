// Hints for a failed tool call: stored failures and environment quirks that match the error are
// handed to the agent (at most two), each recorded as served; the same learning hinted again in
// the session is a repeat and says so. At turn end, hints whose failure did not come back are
// graded correct.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/recall/models.hpp"
#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::grading {

// The hint text, or nothing (recall off, an interrupt, an error too short to search, no fitting
// learning). Throws the ledger's and the search's errors.
std::optional<std::string> hook_tool_failure(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                             const ledger::HookInput& input, std::string_view session,
                                             const Json& payload,
                                             recall::SearchModels& models = recall::builtin_models());

// Whether the learning was served to the session in `mode`, since `since` when given.
bool served_before(ledger::Ledger& ledger, std::string_view learning, std::string_view session, std::string_view mode,
                   const std::optional<std::string>& since);

// Grades correct the learnings hinted to the session since `since` whose failure did not come
// back and that the session never graded; the learnings graded.
std::vector<std::string> hint_worked(ledger::Ledger& ledger, std::string_view session, std::string_view since);

}  // namespace qb::memory::grading
