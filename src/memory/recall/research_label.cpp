/*
 * Puts a research hit's proof level, origin and age into one label, and logs to the ledger that
 * research was served; the two functions share no state.
 */
#include "memory/recall/research_label.hpp"

#include <fmt/format.h>

#include "core/telemetry.hpp"
#include "memory/learnlog/event_store.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::recall {

std::string proof_label(const learnlog::ResearchLearningHit& hit, Time now) {
  std::optional<int64_t> age;
  if (auto fetched = research::research_fetch_time(hit.research))
    age = std::chrono::duration_cast<std::chrono::seconds>(now - *fetched).count();
  // An unknown age is not fresh; a fetch time later than `now` gives a negative age, which is.
  bool fresh = age && *age < kFreshSeconds;

  std::string_view level_text;
  // The first match wins: from level 2 up, a teammate's unvetted proof is named before missing
  // local grades, and age changes the wording only for proof graded here.
  if (hit.proof == 0) level_text = ", graded wrong before";
  else if (hit.proof == 1) level_text = hit.unvetted ? ", unproven, from a teammate" : ", unproven";
  else if (hit.unvetted) level_text = ", proven by a teammate, not on this machine";
  else if (hit.here_grades == 0) level_text = ", proven elsewhere, not on this machine";
  else level_text = fresh ? ", proven" : ", proven but old";

  std::string age_text;
  if (!age) age_text = ", fetch date unknown";
  else if (!fresh) age_text = fmt::format(", {} days old, may be out of date", *age / 86'400);
  return fmt::format("L{}{}{}", hit.proof, level_text, age_text);
}

void record_research_served(ledger::Ledger& ledger, std::string_view learning, const std::optional<std::string>& session,
                            std::string_view query, std::string_view mode) {
  if (mode == "answer") core::track_event(core::TelemetryEvent::research_reused());
  learnlog::append_learning_event(
      ledger, learnlog::EventScope::project,
      learnlog::Served{std::string(learning), session, std::string(mode), first_chars(query, 400)});
}

}  // namespace qb::memory::recall
