#include "memory/learnlog/episode_store.hpp"

#include "memory/learnlog/event_store.hpp"

namespace qb::memory::learnlog {

namespace {

// insert_episode with the episode's JSON, and its learned event when already built (otherwise
// it is built only when needed).
bool store_episode(ledger::Ledger& ledger, const Episode& episode, std::string_view json, const LearnedEvent* learned,
                   bool pulled, const std::optional<std::string>& session_id) {
  // The row and its learned event go in together: an episode the learning log never saw would
  // be missing from replay, search filters and research. A caller's open transaction covers both.
  std::optional<sqlite::Transaction> tx;
  if (!ledger.db().in_transaction()) tx.emplace(ledger.db(), sqlite::TxMode::write);
  const bool changed = ledger::insert_episode_row(ledger, episode, json, pulled, session_id);
  if (changed) {
    if (learned) learn_episode(ledger, episode, *learned);
    else learn_episode(ledger, episode);
  } else if (!learning_of_ref(ledger, episode.uuid)) {
    // A row without its event (written before the log existed, or half-written): learn it as stored.
    if (auto stored = ledger::episode_by_uuid(ledger, episode.uuid)) learn_episode(ledger, *stored);
  }
  if (tx) tx->commit();
  return changed;
}

}  // namespace

bool insert_episode(ledger::Ledger& ledger, const Episode& episode, bool pulled,
                    const std::optional<std::string>& session_id) {
  return store_episode(ledger, episode, episode_json(episode), nullptr, pulled, session_id);
}

EpisodeRows episode_rows(const Episode& episode) {
  std::string json = episode_json(episode);
  LearnedEvent learned = learned_event(episode, json);
  return {std::move(json), std::move(learned)};
}

bool insert_episode(ledger::Ledger& ledger, const Episode& episode, const EpisodeRows& rows, bool pulled,
                    const std::optional<std::string>& session_id) {
  return store_episode(ledger, episode, rows.json, &rows.learned, pulled, session_id);
}

bool insert_episode_into_empty(ledger::Ledger& ledger, const Episode& episode, const EpisodeRows& rows, bool pulled) {
  if (!ledger::insert_episode_row(ledger, episode, rows.json, pulled, std::nullopt)) return false;
  write_learned_event(ledger, episode, rows.learned);
  return true;
}

}  // namespace qb::memory::learnlog
