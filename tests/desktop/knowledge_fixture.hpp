// A memory folder for the knowledge page's tests, written through the ledger and the learning
// log as the program writes them: used learnings of several kinds, agents and projects, one
// pulled from the team, guidance the user confirmed, a procedure, research that was offered,
// skipped and looked up again, wrong gradings and refused shares. Learnings carry outside text
// that would run if it were ever taken as HTML.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"
#include "platform/time.hpp"

namespace qb::desktop::knowledge_fixture {

namespace learnlog = memory::learnlog;

inline constexpr const char* kHostileText = "<img src=x onerror=\"window.__pwned=1\"></script><b>bold</b>";

inline std::string days_ago(int days, int hours = 0) {
  return rfc3339_z(now() - std::chrono::days(days) - std::chrono::hours(hours));
}

inline memory::Episode episode(const std::string& uuid, memory::Kind kind, const std::string& text,
                               std::optional<std::string> project, const std::string& created_at) {
  memory::Episode e;
  e.uuid = uuid;
  e.author = "ann";
  e.created_at = created_at;
  e.kind = kind;
  e.text = text;
  e.project = std::move(project);
  return e;
}

// Fills the ledger of the memory folder that the memory settings name.
inline void fill_memory() {
  auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(memory::settings::load_memory_config()));
  using memory::Kind;
  auto e1 = episode("e1", Kind::worked, kHostileText, "webapp", days_ago(3));
  e1.why = std::string("the cache ") + kHostileText;
  auto e2 = episode("e2", Kind::failed, "npm ci fails behind the proxy", "webapp", days_ago(10));
  e2.instead = "use the registry mirror";
  e2.agent = "codex";
  auto e3 = episode("e3", Kind::note, "User guidance: always run the linter first", std::nullopt, days_ago(20));
  auto e4 = episode("e4", Kind::procedure, "Recover a migration that ran twice", "api", days_ago(40));
  e4.procedure = memory::Procedure{"add a column", "the migration ran twice", "duplicate column <x>",
                                   {"drop the half-made column", "run the migration once"}, "the schema check passes"};
  auto e5 = episode("e5", Kind::decision, "Use UTC in every log line", "api", days_ago(200));
  e5.space = memory::Space::team;
  for (const auto& e : {e1, e2, e3, e4}) memory::learnlog::insert_episode(ledger, e, false, std::nullopt);
  memory::learnlog::insert_episode(ledger, e5, true, std::nullopt);
  memory::ledger::record_episode_use(ledger, {"e1", "e1", "e1", "e1", "e2", "e2", "e3", "e5"}, "recall");

  learnlog::write_event(ledger, days_ago(1, 5), learnlog::EventScope::private_,
                        learnlog::Graded{*learnlog::learning_of_ref(ledger, "e3"), memory::research::Grade::correct,
                                         "the user said so", std::nullopt});
  learnlog::write_event(ledger, days_ago(2), learnlog::EventScope::private_,
                        learnlog::Graded{*learnlog::learning_of_ref(ledger, "e5"), memory::research::Grade::wrong,
                                         "the log used local time", std::nullopt});

  memory::research::Research r;
  r.id = "r1";
  r.session = "s1";
  r.project = "webapp";
  r.question = "How do I pin <script>window.__pwned=1</script> npm versions?";
  r.conclusion = "use a lock file";
  r.sources = {"https://docs.example/npm", kHostileText};
  r.created_at = days_ago(5);
  auto learned = learnlog::write_event(ledger, r.created_at, learnlog::EventScope::project,
                                       learnlog::Learned{learnlog::Learning{r}});
  learnlog::store_learning_vector(ledger, learned.id, {1.0f, 0.0f});
  // Events are known by their content: the same one written twice is one event.
  int hour = 0;
  for (const char* mode : {"offer", "offer", "skip"})
    learnlog::write_event(ledger, days_ago(4, ++hour), learnlog::EventScope::project,
                          learnlog::Served{learned.id, std::nullopt, mode, std::nullopt});
  learnlog::write_event(ledger, days_ago(1), learnlog::EventScope::project,
                        learnlog::Graded{learned.id, memory::research::Grade::wrong, "looked up again after it was stopped",
                                         std::nullopt});
  memory::ledger::meta_put(ledger, "shares_refused", "2");
}

}  // namespace qb::desktop::knowledge_fixture
