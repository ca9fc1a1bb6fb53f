// Before a coding agent looks something up on the web: when the memory already holds research
// that answers the question, offer it beside the lookup, or stop the lookup with the earlier
// answer. A question is offered or stopped once per session; its repeat goes through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "memory/learnlog/research.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::hooks {

using settings::ResearchReuse;

// Opens the ledger, or throws what kept it from opening.
using OpenLedger = std::function<ledger::Ledger()>;

// The hook answer, or nothing. Never fails: when the memory cannot be read a web lookup gets a
// note saying so, and runs.
std::optional<Json> hook_research(const OpenLedger& open, const Json& input, ResearchReuse mode,
                                  const std::optional<std::string>& prompt, const learnlog::EmbedFn& embed = {});

// The decision itself; throws the ledger's and embedder's errors.
std::optional<Json> decide_reuse(ledger::Ledger& ledger, const Json& input, ResearchReuse mode,
                                 const std::optional<std::string>& prompt, const learnlog::EmbedFn& embed = {});

// (learning, whether it was a stop) of the session's earlier offer or stop of the question.
std::optional<std::pair<std::string, bool>> find_served_lookup(ledger::Ledger& ledger, std::string_view session,
                                                               std::string_view question);
// A repeat after a stop grades the research partial.
void note_repeat_lookup(ledger::Ledger& ledger, std::string_view session, std::string_view question);
// Whether recall already handed the learning to the session as an answer.
bool recalled_as_answer(ledger::Ledger& ledger, std::string_view session, std::string_view learning);

}  // namespace qb::memory::hooks
