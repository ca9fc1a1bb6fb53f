/*
 * Questions asked of events and states already in memory, with no ledger access; the grade
 * arithmetic itself is left to `research::proof_level`.
 */
#include "memory/learnlog/filters.hpp"

namespace qb::memory::learnlog {

bool served_as_answer(const std::vector<Event>& events, std::string_view session) {
  for (const Event& e : events) {
    const auto* served = std::get_if<Served>(&e.body);
    if (served && served->session && *served->session == session && served->mode == "answer") return true;
  }
  return false;
}

std::optional<Event> first_learned_event(std::vector<Event> events) {
  // Moving out is fine because the list is this function's own copy.
  for (Event& e : events)
    if (std::holds_alternative<Learned>(e.body)) return std::move(e);
  return std::nullopt;
}

uint8_t proof_level(const LearningState& state, Time now) {
  std::vector<research::TimedGrade> grades;
  grades.reserve(state.grades.size());
  // Only time and grade go on; `here` plays no part in the level.
  for (const GradeMark& g : state.grades) grades.push_back({g.at, g.grade});
  return research::proof_level(grades, now);
}

}  // namespace qb::memory::learnlog
