// The memory worker: the slow memory work a hook must not wait for, in order team sync, the
// sessions waiting for write-back (their research kept, then their summary), upkeep and the
// memory graph. One worker runs at a time per memory home (worker.lock). It logs and returns one
// line "worker {Start|End}: {report lines joined by " | "}".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "memory/hooks/spawn.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::summary {

using hooks::WorkerPhase;

// Fails only in set-up (home, lock, ledger, queue) and when a transcript-less session cannot be
// marked done; every other step becomes a report line.
std::string run_worker(const settings::MemoryConfig& config, WorkerPhase phase);

// The research records of the session's transcript web lookups, kept; how many were new.
size_t keep_session_research(ledger::Ledger& ledger, const std::filesystem::path& transcript, std::string_view session,
                             std::string_view project);

}  // namespace qb::memory::summary
