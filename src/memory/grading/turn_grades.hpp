// Grading the learnings served in a turn, by rule: at turn end, served research and procedures
// count as correct when a build or test passed; at the next prompt, a correction by the user
// grades served research wrong, and guidance that met no correction counts as correct.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/learnlog/event.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::grading {

enum class LearningKind { research, guidance, procedure, other };

struct ServedLearning {
  std::string learning;
  LearningKind kind = LearningKind::other;
  std::vector<research::Grade> grades;  // given in the session inside the window, in event order
};

// Appends a graded event in the scope of the learning's learned event (project when it has
// none); a wrong grade also counts a learning_flagged telemetry event.
void grade_learning(ledger::Ledger& ledger, std::string_view learning, research::Grade grade, std::string_view signal,
                    const std::optional<std::string>& session);

// The kind of the learning whose events these are; nothing without a learned event.
std::optional<LearningKind> learning_kind(const std::vector<learnlog::Event>& events);

// The learnings served to the session since `since` (an event time text), each once in the order
// first served, with the grades the session gave them since then.
std::vector<ServedLearning> served_in_session(ledger::Ledger& ledger, std::string_view session, std::string_view since);

// Grades correct, with "`{command}` passed", the ungraded research and procedures served in the
// window when the turn ran a passing check; the learnings graded.
std::vector<std::string> grade_turn(ledger::Ledger& ledger, std::string_view session, std::string_view since,
                                    std::string_view turn_text);

// At a new prompt: a correction grades served research wrong; no correction grades ungraded
// guidance correct. The grades written.
std::vector<std::pair<std::string, research::Grade>> grade_on_prompt(ledger::Ledger& ledger, std::string_view session,
                                                           std::string_view prompt, std::string_view since);

}  // namespace qb::memory::grading
