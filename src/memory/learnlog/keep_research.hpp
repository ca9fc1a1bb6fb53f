// Keeping research found in transcripts: each new record becomes a learned event with its vector,
// and the older research it replaces is marked superseded, record and marks in one transaction.
#pragma once

#include <cstddef>
#include <vector>

#include "memory/learnlog/research.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/research/record.hpp"

namespace qb::memory::learnlog {

// Stores the records not yet kept (a research learning in any state with the same id and
// conclusion means kept) and supersedes what each replaces: the same turn with another answer, or earlier
// or undated research whose vector is at least 0.85 similar. The number stored; the first error
// of the ledger or the embedder ends the call, records before it staying stored.
size_t keep_research(ledger::Ledger& ledger, const std::vector<research::Research>& records, const EmbedFn& embed = {});

}  // namespace qb::memory::learnlog
