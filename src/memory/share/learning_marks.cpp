#include "memory/share/learning_marks.hpp"

#include "memory/learnlog/event_store.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::share {

std::string keep_private_key(std::string_view text) {
  return "keep_private:" + sha256_hex(trim_white_space(text));
}

void keep_private(ledger::Ledger& ledger, std::string_view text) { ledger::meta_put(ledger, keep_private_key(text), "1"); }

void supersede_learning(ledger::Ledger& ledger, std::string_view old_uuid, const Episode& newer,
                        std::string_view reason) {
  std::optional<Episode> old = ledger::episode_by_uuid(ledger, old_uuid);
  if (!old) fail("no learning with id {}", old_uuid);
  if (old->uuid == newer.uuid) return;
  const std::string old_id = learnlog::learn_episode(ledger, *old);
  const std::string new_id = learnlog::learn_episode(ledger, newer);
  const bool shared = old->space == Space::team && newer.space == Space::team;
  learnlog::append_learning_event(ledger, shared ? learnlog::EventScope::shared : learnlog::EventScope::project,
                                  learnlog::SupersededBy{old_id, new_id, std::string(reason)});
}

}  // namespace qb::memory::share
