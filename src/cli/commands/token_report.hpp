// `qb memory research --tokens`: context tokens, cache hits and lookups per day and per tab from
// Claude Code's transcripts, with what the memory's own summaries cost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "memory/settings/config.hpp"

namespace qb::cli::commands {

// The report text for the `tabs` largest tabs; `only` keeps the transcripts whose project folder
// contains it; `usage` adds usage.jsonl files besides the memory home's. Fails only with
// "no home folder".
std::string research_token_report(const memory::settings::MemoryConfig& config, uint64_t tabs,
                                  const std::optional<std::string>& only,
                                  const std::vector<std::filesystem::path>& usage);

}  // namespace qb::cli::commands
