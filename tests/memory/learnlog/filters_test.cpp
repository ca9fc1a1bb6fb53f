// Filters over learning events and the proof level of a replayed learning state.
#include <gtest/gtest.h>

#include "memory/learnlog/filters.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

// Builds a served event in which just the session and the mode vary, the two things the answer
// filter is tested on. The query is left absent.
learnlog::Event served(std::optional<std::string> session, std::string mode) {
  return learnlog::new_event("2025-01-01T00:00:00.000000Z", "dev", learnlog::EventScope::project,
                   learnlog::Served{"L", std::move(session), std::move(mode), std::nullopt});
}

// The text doubles as the uuid and the times are fixed, so equal texts give equal event ids and
// different texts different ones. A test can therefore rebuild an event to learn its id.
learnlog::Event learned_in_project(const char* text) {
  Episode e;
  e.uuid = text;
  e.text = text;
  return learnlog::new_event("2025-01-01T00:00:00Z", "dev", learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{e}});
}

// Session and mode must match within the same event. The mode is compared with case, so Answer
// does not count, and an absent session matches no name. Events of another type are passed over.
TEST(LearningFilters, ServedAsAnswer) {
  EXPECT_FALSE(learnlog::served_as_answer({}, "s"));
  EXPECT_FALSE(learnlog::served_as_answer({served("s", "recall")}, "s"));
  EXPECT_FALSE(learnlog::served_as_answer({served("s", "Answer")}, "s"));
  EXPECT_FALSE(learnlog::served_as_answer({served("other", "answer")}, "s"));
  EXPECT_FALSE(learnlog::served_as_answer({served(std::nullopt, "answer")}, "s"));
  EXPECT_FALSE(learnlog::served_as_answer({learned_in_project("x")}, "s"));
  // The match is in second place, so the search must go on past an event with the right session
  // but another mode.
  EXPECT_TRUE(learnlog::served_as_answer({served("s", "recall"), served("s", "answer")}, "s"));
}

TEST(LearningFilters, FirstLearnedEvent) {
  learnlog::Event graded = learnlog::new_event("2025-01-02T00:00:00Z", "dev", learnlog::EventScope::project, learnlog::Graded{"L", research::Grade::wrong, "x", {}});
  // Two events of other types come first and two learned ones follow, so the result must be the
  // earliest learned event in list order.
  auto first = learnlog::first_learned_event({served("s", "answer"), graded, learned_in_project("third"), learned_in_project("fourth")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, learned_in_project("third").id);
  EXPECT_EQ(learnlog::first_learned_event({served("s", "x")}), std::nullopt);
}

// Traces the level as grades are added: 1 with none, 2 after three correct ones, then 0 once a
// later wrong one follows, despite the three before it.
TEST(LearningFilters, ProofLevelOfState) {
  learnlog::LearningState state;
  EXPECT_EQ(proof_level(state, now()), 1);
  for (int i = 0; i < 3; ++i) state.grades.push_back({"2025-01-0" + std::to_string(i + 1) + "T00:00:00Z", "s", research::Grade::correct});
  EXPECT_EQ(proof_level(state, now()), 2);
  state.grades.push_back({"2025-02-01T00:00:00Z", "s", research::Grade::wrong});
  EXPECT_EQ(proof_level(state, now()), 0);
}

}  // namespace
}  // namespace qb::memory::test
