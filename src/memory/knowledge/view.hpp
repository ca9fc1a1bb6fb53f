// The knowledge view: the data behind the desktop's knowledge page, built from the ledger and the
// learning log in one call: totals, reuse, weekly growth, the graph of the most used learnings
// (with their projects and topics) and the newest research, and the trust summary.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "memory/learnlog/research.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::knowledge {

// The view as one JSON object (keys sorted). Reads the ledger; listing the active research may
// migrate the older research tables and store missing research vectors (with `embed`). Throws the
// first error of a query, of the learning log or of the research listing.
Json knowledge_view(ledger::Ledger& ledger, Time now = qb::now(), const learnlog::EmbedFn& embed = {});

// The words of the text joined by one space; past 80 characters, the first 80 and "…".
std::string node_label(std::string_view text);

// The Monday (UTC date) of the week holding `t`.
std::chrono::sys_days week_start(Time t);

}  // namespace qb::memory::knowledge
