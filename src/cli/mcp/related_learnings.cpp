/*
 * Turns a task's text into a few short lines from the memory ledger. The settings name the ledger,
 * the ledger is searched together with the current folder's project, and the hits are then
 * reordered and cut down.
 */
#include "cli/mcp/related_learnings.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/recall/search.hpp"
#include "memory/settings/config.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli::mcp {

std::vector<std::string> related_learnings(std::string_view text) {
  std::vector<memory::research::SearchHit> hits;
  try {
    const memory::settings::MemoryConfig config = memory::settings::load_memory_config();
    memory::ledger::Ledger ledger = memory::ledger::open_ledger(memory::settings::ledger_path(config));
    std::optional<std::string> project;
    std::error_code ec;
    // An unreadable folder leaves project empty, and the search still runs.
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) project = memory::ledger::project_of_dir(here);
    hits = memory::recall::search_ledger(ledger, text, std::nullopt, project, 5);
  } catch (const std::exception&) {
    return {};
  }
  // Up to five hits are fetched but three shown, so a failed one ranked fifth can still appear.
  // The partition is stable to keep search order within both groups: other, failed, other, failed
  // becomes failed, failed, other.
  std::stable_partition(hits.begin(), hits.end(),
                        [](const memory::research::SearchHit& h) { return h.episode.kind == memory::Kind::failed; });
  std::vector<std::string> lines;
  for (const memory::research::SearchHit& h : hits) {
    if (lines.size() == 3) break;
    lines.push_back(fmt::format("[{}] {}", word(h.episode.kind), memory::text::why_instead_text(memory::text::shown(h.episode))));
  }
  return lines;
}

}  // namespace qb::cli::mcp
