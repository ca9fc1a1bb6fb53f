// The one-time move of the ledger's older tables (episodes without learned events, the research
// table and its uses) into the learning log, marked done by the meta key "log:migrated".
#pragma once

#include "memory/ledger/ledger.hpp"

namespace qb::memory::learnlog {

// Does nothing when the marker exists; otherwise writes the events and then the marker.
// Episode rows that no longer read are passed over; any error ends it unmarked (a later call
// starts again; event ids absorb what was already written). The older tables are left as they
// are.
void migrate_to_log(ledger::Ledger& ledger);

}  // namespace qb::memory::learnlog
