/*
 * Turns what happened in a turn into grades on the learnings that were served. Both entry points
 * rebuild the served learnings and their session grades from ledger events, decide by learning
 * kind, and append graded events through one function. That list is complete before the first new
 * grade is written, so grades added in a loop do not affect its later decisions. No state is kept
 * between calls; repeated grading is avoided by looking at the grades already in the window.
 */
#include "memory/grading/turn_grades.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/telemetry.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/recall/user_guidance.hpp"
#include "memory/transcript/procedures.hpp"
#include "memory/transcript/turn_signals.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::grading {

void grade_learning(ledger::Ledger& ledger, std::string_view learning, research::Grade grade, std::string_view signal,
                    const std::optional<std::string>& session) {
  // The grade goes to the same scope as the learned event, and the first such event decides.
  // Project is the fallback when there is none.
  learnlog::EventScope scope = learnlog::EventScope::project;
  for (const learnlog::Event& e : learnlog::events_of_learning(ledger, learning))
    if (std::holds_alternative<learnlog::Learned>(e.body)) {
      scope = e.scope;
      break;
    }
  learnlog::append_learning_event(ledger, scope,
                                  learnlog::Graded{std::string(learning), grade, std::string(signal), session});
  if (grade == research::Grade::wrong) core::track_event(core::TelemetryEvent::learning_flagged("wrong"));
}

// The first learned event decides. A record that is not an episode counts as research. Guidance is
// recognized by its text before the episode's kind is looked at, because said_again stores it as a
// decision, which would otherwise end up as `other`.
std::optional<LearningKind> learning_kind(const std::vector<learnlog::Event>& events) {
  for (const learnlog::Event& e : events) {
    const auto* learned = std::get_if<learnlog::Learned>(&e.body);
    if (!learned) continue;
    const auto* episode = std::get_if<Episode>(&learned->learning.record);
    if (!episode) return LearningKind::research;
    if (recall::is_user_guidance(episode->text)) return LearningKind::guidance;
    if (episode->kind == Kind::procedure) return LearningKind::procedure;
    return LearningKind::other;
  }
  return std::nullopt;
}

std::vector<ServedLearning> served_in_session(ledger::Ledger& ledger, std::string_view session, std::string_view since) {
  std::vector<ServedLearning> out;
  auto find = [&](std::string_view learning) {
    return std::find_if(out.begin(), out.end(), [&](const ServedLearning& s) { return s.learning == learning; });
  };
  for (const learnlog::Event& e : learnlog::session_served_and_graded_since(ledger, session, since)) {
    if (const auto* served = std::get_if<learnlog::Served>(&e.body)) {
      // Later servings of a learning already listed add nothing, so its place is that of the first
      // one.
      if (served->session != session || find(served->learning) != out.end()) continue;
      ServedLearning entry;
      entry.learning = served->learning;
      // The window holds only served and graded events, so the learned event that tells the kind
      // is looked up in the learning's own events.
      entry.kind = learning_kind(learnlog::events_of_learning(ledger, served->learning)).value_or(LearningKind::other);
      out.push_back(std::move(entry));
    } else if (const auto* graded = std::get_if<learnlog::Graded>(&e.body)) {
      if (graded->session != session) continue;
      // A grade is kept only if its learning was served earlier in the window. Served, graded
      // correct, served again gives one entry with one grade.
      if (auto it = find(graded->learning); it != out.end()) it->grades.push_back(graded->grade);
    }
  }
  return out;
}

std::vector<std::string> grade_turn(ledger::Ledger& ledger, std::string_view session, std::string_view since,
                                    std::string_view turn_text) {
  std::vector<std::string> commands = transcript::passed_check_commands(turn_text);
  // Without a passing check there is no evidence, and the ledger is not read.
  if (commands.empty()) return {};
  // Only the last passing command is named, cut to 80 characters: after `make` and `make test` the
  // signal reads "`make test` passed".
  const std::string signal = fmt::format("`{}` passed", first_chars(commands.back(), 80));
  std::vector<std::string> graded;
  for (const ServedLearning& entry : served_in_session(ledger, session, since)) {
    if (entry.kind != LearningKind::research && entry.kind != LearningKind::procedure) continue;
    // Any grade in the window blocks this one, so a learning already graded wrong is not turned to
    // correct by a passing build.
    if (!entry.grades.empty()) continue;
    grade_learning(ledger, entry.learning, research::Grade::correct, signal, std::string(session));
    graded.push_back(entry.learning);
  }
  return graded;
}

std::vector<std::pair<std::string, research::Grade>> grade_on_prompt(ledger::Ledger& ledger, std::string_view session,
                                                           std::string_view prompt, std::string_view since) {
  const std::optional<std::string> redirect = transcript::redirect_signal(prompt);
  std::vector<std::pair<std::string, research::Grade>> graded;
  for (const ServedLearning& entry : served_in_session(ledger, session, since)) {
    // Guidance is graded only while it has no grade in the window, so silence never overrides an
    // earlier verdict.
    if (entry.kind == LearningKind::guidance && !redirect && entry.grades.empty()) {
      grade_learning(ledger, entry.learning, research::Grade::correct, "applied with no redirect",
                     std::string(session));
      graded.emplace_back(entry.learning, research::Grade::correct);
    } else if (entry.kind == LearningKind::research && redirect &&
               std::find(entry.grades.begin(), entry.grades.end(), research::Grade::wrong) == entry.grades.end()) {
      grade_learning(ledger, entry.learning, research::Grade::wrong, *redirect, std::string(session));
      graded.emplace_back(entry.learning, research::Grade::wrong);
    }
  }
  return graded;
}

}  // namespace qb::memory::grading
