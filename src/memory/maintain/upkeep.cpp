/*
 * Runs the steps of the upkeep pass in an order they depend on. Vectors are filled first, because
 * duplicates and topics are found only among episodes that have one. Vectors without an episode
 * are then dropped, since both searches look episodes up unchecked. Duplicates come before topics,
 * which leave them out of the grouping. The marks are gathered in memory and written together, and
 * only then are guidance and research retired.
 */
#include "memory/maintain/upkeep.hpp"

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/maintain/user_said.hpp"
#include "memory/recall/search.hpp"
#include "memory/research/record.hpp"

namespace qb::memory::maintain {
namespace {

// Retires every active research learning of kResearchMaxAgeDays or more; returns how many.
size_t retire_old_research(ledger::Ledger& ledger, recall::SearchModels& models) {
  const std::string why = "fetched over " + std::to_string(kResearchMaxAgeDays) + " days ago";
  size_t retired = 0;
  auto embed = [&](std::string_view text) { return models.embed(text); };
  for (const auto& item : learnlog::active_research_items(ledger, embed)) {
    // The limit itself is included: an item of 179 days is kept, one of 180 is retired.
    if (research::research_age_days(item.research) < kResearchMaxAgeDays) continue;
    learnlog::append_learning_event(ledger, learnlog::EventScope::project,
                                    learnlog::Retired{item.research.learning, why});
    ++retired;
  }
  return retired;
}

}  // namespace

UpkeepReport run_upkeep(ledger::Ledger& ledger, recall::SearchModels& models) {
  recall::fill_vectors(ledger, models);

  EpisodeMap episodes;
  for (auto& e : ledger::query_episodes(ledger, ledger::EpisodeWhere::all)) {
    // Copied out first, because the key is needed while the episode that holds it is moved into
    // the map.
    std::string uuid = e.uuid;
    episodes.insert_or_assign(std::move(uuid), std::move(e));
  }
  UpkeepReport report;
  report.episode_count = episodes.size();

  VectorList vectors = ledger::all_vectors(ledger);
  std::erase_if(vectors, [&](const auto& row) { return !episodes.contains(row.first); });

  TextMap duplicates = find_duplicates(ledger, vectors, episodes);
  report.duplicate_count = duplicates.size();

  TextMap folders = ledger::session_cwds(ledger);
  TextMap sessions = ledger::episode_sessions(ledger);

  TextMap stale = find_stale(episodes, folders, sessions);
  report.stale_count = stale.size();

  Topics topics = find_topics(vectors, duplicates, episodes, sessions);
  report.topic_count = topics.count;
  // Only the recurring list is moved out; topics.labels is still read for the marks below.
  report.recurring = std::move(topics.recurring);

  std::vector<std::pair<std::string, ledger::EpisodeMeta>> rows;
  rows.reserve(episodes.size());
  auto mark = [](const TextMap& map, const std::string& uuid) -> std::optional<std::string> {
    auto it = map.find(uuid);
    return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Every episode gets a row, with nullopt for each mark it lacks, so the write also covers
  // learnings that have no mark in this run.
  for (const auto& [uuid, e] : episodes)
    rows.emplace_back(uuid, ledger::EpisodeMeta{mark(duplicates, uuid), mark(stale, uuid), mark(topics.labels, uuid)});
  ledger::write_episode_meta(ledger, rows);

  report.guidance_retired = user_said_check(ledger, episodes, sessions);
  report.research_retired = retire_old_research(ledger, models);
  return report;
}

}  // namespace qb::memory::maintain
