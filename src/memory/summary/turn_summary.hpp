// The turn summariser: the part of a session transcript not summarised yet becomes at most six
// private learnings through the summariser's LLM, leaving out what the memory already knows. One
// summariser runs at a time per memory home (summary.lock); the mark moves only after a run that
// read the new lines, so a failed run is tried again on the same lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::summary {

extern const std::string_view kSummarySystemText;

// Opens the ledger, summarises with at least 4 tool uses and returns "summary {}: {} learning(s)",
// logged only when something was recorded.
std::string summarise_turn(const settings::MemoryConfig& config, std::string_view session,
                           const std::filesystem::path& transcript, const std::filesystem::path& cwd);
// The worker's form: nothing for a session already done; otherwise at least 1 tool use, then the
// session is marked done.
std::vector<Episode> summarise_queued_session(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                              std::string_view session, const std::filesystem::path& transcript,
                                              const std::filesystem::path& cwd);
std::vector<Episode> summarise_transcript_part(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                               std::string_view session, const std::filesystem::path& transcript,
                                               const std::filesystem::path& cwd, size_t min_tool_uses,
                                               recall::SearchModels& models = recall::builtin_models());

}  // namespace qb::memory::summary
