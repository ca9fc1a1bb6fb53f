// The compact learning states: copies that outlive the states they came from, a learning read
// from its text by several threads at once, and the sorted array's keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

learnlog::Event learned_episode(const std::string& uuid, const std::string& at) {
  Episode e;
  e.uuid = uuid;
  e.author = "ann";
  e.created_at = at;
  e.text = "text of " + uuid;
  e.why = "why " + uuid;
  return learnlog::new_event(at, "author:ann", learnlog::EventScope::private_, learnlog::Learned{learnlog::Learning{e}});
}

// Two learned events read from the log: one in the written form (its id, time and author are
// viewed in its text) and one whose text escapes them (they are kept apart from it). Copies of
// their states, and of the whole array, read the same after the originals are gone.
TEST_F(LedgerTest, CopiedStatesOutliveTheirSource) {
  learnlog::Event plain = learned_episode("plain", "2025-01-01T00:00:00Z");
  learnlog::Event escaped = learned_episode("escaped", "2025-01-02T00:00:00Z");
  learnlog::insert_event(ledger_, plain);
  // The same event with every letter of its author, time and id's first digit escaped.
  std::string text = learnlog::event_json(escaped);
  auto escape_first = [&text](const std::string& value) {
    size_t at = text.find(value);
    ASSERT_NE(at, std::string::npos);
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(value[0]));
    text.replace(at, 1, code);
  };
  escape_first(escaped.id);
  escape_first(escaped.at);
  escape_first(escaped.by);
  ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, 'learned', ?1, NULL, ?2, 'private', ?3)",
                       {escaped.id, escaped.at, text});

  std::optional<learnlog::LearningStates> states = learnlog::learning_states(ledger_);
  ASSERT_EQ(states->size(), 2u);
  learnlog::LearningStates whole = *states;
  learnlog::LearningState one = states->at(escaped.id);
  learnlog::LearningState other;
  other = states->at(plain.id);
  states.reset();

  for (const auto& [event, state] : {std::pair{&escaped, &one}, std::pair{&plain, &other}}) {
    EXPECT_EQ(state->learning, event->id);
    EXPECT_EQ(state->learned, *event);
    EXPECT_EQ(state->learned.at, event->at);
    EXPECT_EQ(state->learned.by, "author:ann");
    ASSERT_TRUE(state->episode());
    EXPECT_EQ(*state->episode(), std::get<Episode>(std::get<learnlog::Learned>(event->body).learning.record));
    EXPECT_TRUE(whole.at(event->id) == *state);
  }
  std::vector<std::string> keys;
  for (const auto& [id, state] : whole) {
    EXPECT_EQ(id, state.learning);
    keys.push_back(id);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{std::min(plain.id, escaped.id), std::max(plain.id, escaped.id)}));
}

// The first reads of a learning, from several threads at once, all get the one record.
TEST_F(LedgerTest, ALearningIsReadOnceForAllThreads) {
  learnlog::Event e = learned_episode("u", "2025-01-01T00:00:00Z");
  learnlog::insert_event(ledger_, e);
  const learnlog::LearningStates states = learnlog::learning_states(ledger_);
  const learnlog::LearningState& state = states.at(e.id);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const Episode*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[static_cast<size_t>(t)] = state.episode();
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->uuid, "u");
  for (const Episode* episode : seen) EXPECT_EQ(episode, seen[0]);
}

// Entries are kept in id order whatever order they are added in, a learning once; a state is
// kept only under its own learning's id.
TEST(LearnlogStateArray, KeysAreTheStatesOwnIds) {
  learnlog::LearningStates given = learnlog::replay_events(
      {learned_episode("a", "2025-01-01T00:00:00Z"), learned_episode("b", "2025-01-02T00:00:00Z"),
       learned_episode("c", "2025-01-03T00:00:00Z")},
      "here");
  ASSERT_EQ(given.size(), 3u);
  learnlog::LearningStates built;
  for (auto it = given.end(); it != given.begin();) EXPECT_TRUE(built.insert(*--it).second);
  EXPECT_FALSE(built.insert(*given.begin()).second);
  EXPECT_TRUE(built == given);
  const learnlog::LearningState& first = given.begin()->second;
  EXPECT_THROW(built.emplace("another id", first), Error);
  EXPECT_FALSE(built.emplace(first.learning, first).second);
  EXPECT_THROW((void)built.at("no such learning"), std::out_of_range);
  EXPECT_FALSE(built.contains("no such learning"));
}

}  // namespace
}  // namespace qb::memory::test
