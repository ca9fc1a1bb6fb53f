#include "memory/learnlog/migrate.hpp"

#include <map>

#include "memory/learnlog/event_store.hpp"
#include "memory/research/record.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::learnlog {

namespace {

constexpr std::string_view kMarker = "log:migrated";

// The instant in UTC with whole seconds; a text that does not parse gives the current time
// with six fraction digits.
std::string use_time(std::string_view at) {
  if (auto t = research::parse_rfc3339(at)) return format_rfc3339(*t, SecondsForm::whole);
  return format_rfc3339(now(), SecondsForm::micros);
}

}  // namespace

void migrate_to_log(ledger::Ledger& ledger) {
  if (meta_get(ledger, kMarker)) return;

  // A row that no longer reads is left in its table, unlearned: stopping there would leave the
  // migration undone for good, since the row fails the same way on every run.
  for (const Episode& e : query_readable_episodes(ledger, ledger::EpisodeWhere::all)) learn_episode(ledger, e);

  // Research ids -> their learning ids. The learned events get the same ids on every run on
  // this device, so a repeated run stores nothing new.
  std::map<std::string, std::string> learning_of;
  for (research::Research& r : research::read_research_table(ledger)) {
    std::string id = r.id;
    std::string at = r.created_at;
    Event e = write_event(ledger, std::move(at), EventScope::project, Learned{Learning{std::move(r)}});
    learning_of.insert_or_assign(std::move(id), e.id);
  }

  for (const ledger::ResearchUse& use : ledger::research_uses(ledger)) {
    auto it = learning_of.find(use.research_id);
    if (it == learning_of.end()) continue;
    std::string at = use_time(use.at);
    write_event(ledger, at, EventScope::project, Served{it->second, use.session, use.mode, use.query});
    if (use.searched_again == 1 && use.mode == "skip")
      write_event(ledger, at, EventScope::project,
                  Graded{it->second, research::Grade::partial, "looked up again after it was stopped", use.session});
  }

  meta_put(ledger, kMarker, format_rfc3339(now(), SecondsForm::micros));
}

}  // namespace qb::memory::learnlog
