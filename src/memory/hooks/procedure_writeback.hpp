// Procedure write-back: the procedures found in the part of a session transcript not read before
// become private procedure learnings, skipping those the memory already knows. A mark per
// session in meta ("procedures:{session}") says how far the transcript was read.
#pragma once

#include <string_view>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::hooks {

// The episodes written, in the order found. Reads again from the prompt of the turn that was
// open at the mark; the new learnings and the mark are written in one transaction, so two
// processes reading the same transcript write each procedure once. Throws the ledger's errors
// and those of the episode check.
std::vector<Episode> write_back(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view session,
                                std::string_view transcript, std::string_view project);

}  // namespace qb::memory::hooks
