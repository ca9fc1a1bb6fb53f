// Replaying the learning log into learning states: order and tie-breaks, supersessions,
// retirement, grades here and elsewhere, and the indexes over the states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

const std::string kHere = "here-device";

learnlog::Event learned(const std::string& uuid, const std::string& at = "2025-01-01T00:00:00Z") {
  Episode e;
  e.uuid = uuid;
  e.author = "ann";
  e.created_at = at;
  e.text = uuid;
  return learnlog::new_event(at, "author:ann", learnlog::EventScope::private_, learnlog::Learned{learnlog::Learning{e}});
}

learnlog::Event learned_research(const std::string& id, const std::string& at = "2025-01-01T00:00:00Z") {
  research::Research r;
  r.id = id;
  r.session = "s";
  r.question = "q " + id;
  r.conclusion = "c";
  r.created_at = at;
  return learnlog::new_event(at, kHere, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}});
}

learnlog::Event ev(const std::string& at, learnlog::Body body, const std::string& by = kHere) {
  return learnlog::new_event(at, by, learnlog::EventScope::project, std::move(body));
}

TEST(LearnlogStates, EmptyLogGivesNoStates) { EXPECT_TRUE(learnlog::replay_events({}, kHere).empty()); }

// The full road of one learning: served, graded here and elsewhere, superseded, retired; events
// older than the learned event still count; unknown learnings are ignored; the order the
// events were read in does not matter.
TEST(LearnlogStates, ReplayBuildsCurrentState) {
  learnlog::Event a = learned("a", "2025-01-02T00:00:00Z");
  learnlog::Event b = learned("b", "2025-01-03T00:00:00Z");
  learnlog::Event served_early = ev("2025-01-01T00:00:00Z", learnlog::Served{a.id, "s", "recall", std::nullopt});
  learnlog::Event served = ev("2025-01-05T00:00:00Z", learnlog::Served{a.id, std::nullopt, "tool", std::nullopt}, "other");
  learnlog::Event g1 = ev("2025-01-06T00:00:00Z", learnlog::Graded{a.id, research::Grade::correct, "tests pass", "s"});
  learnlog::Event g2 = ev("2025-01-04T00:00:00Z", learnlog::Graded{a.id, research::Grade::wrong, "broke", std::nullopt}, "teammate");
  learnlog::Event sup = ev("2025-01-07T00:00:00Z", learnlog::SupersededBy{a.id, b.id, "newer"});
  learnlog::Event ret1 = ev("2025-01-09T00:00:00Z", learnlog::Retired{b.id, "second"});
  learnlog::Event ret2 = ev("2025-01-08T00:00:00Z", learnlog::Retired{b.id, "first"});
  learnlog::Event stray = ev("2025-01-01T00:00:00Z", learnlog::Served{"unknown", std::nullopt, "m", std::nullopt});

  std::vector<learnlog::Event> log = {sup, g1, served, ret1, b, a, served_early, g2, ret2, stray};
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(log.begin(), log.end(), rng);
    learnlog::LearningStates states = learnlog::replay_events(log, kHere);
    ASSERT_EQ(states.size(), 2u);
    const learnlog::LearningState& sa = states.at(a.id);
    EXPECT_EQ(sa.learning, a.id);
    EXPECT_EQ(sa.learned, a);
    EXPECT_EQ(sa.served, 2u);
    ASSERT_EQ(sa.grades.size(), 2u);
    EXPECT_EQ(sa.grades[0], (learnlog::GradeMark{"2025-01-04T00:00:00Z", "broke", research::Grade::wrong, false}));
    EXPECT_EQ(sa.grades[1], (learnlog::GradeMark{"2025-01-06T00:00:00Z", "tests pass", research::Grade::correct, true}));
    EXPECT_EQ(sa.superseded_by, std::make_pair(b.id, std::string("newer")));
    EXPECT_FALSE(sa.active());
    const learnlog::LearningState& sb = states.at(b.id);
    EXPECT_EQ(sb.retired, "first");
    EXPECT_FALSE(sb.superseded_by);
    EXPECT_FALSE(sb.active());
  }
}

// Supersessions apply in event-id order, not time order.
TEST(LearnlogStates, SupersessionRules) {
  learnlog::Event a = learned("a"), b = learned("b"), c = learned("c");
  auto sup = [](const learnlog::Event& x, const learnlog::Event& y, const std::string& at, const std::string& why = "w") {
    return ev(at, learnlog::SupersededBy{x.id, y.id, why});
  };
  auto by_of = [](const learnlog::LearningStates& s, const learnlog::Event& e) -> std::string {
    const auto& st = s.at(e.id);
    return st.superseded_by ? st.superseded_by->first : "-";
  };
  {  // naming itself: no effect
    auto s = learnlog::replay_events({a, sup(a, a, "t")}, kHere);
    EXPECT_TRUE(s.at(a.id).active());
  }
  {  // the replacement is unknown here: no effect
    learnlog::Event gone = learned("gone");
    auto s = learnlog::replay_events({a, sup(a, gone, "t")}, kHere);
    EXPECT_TRUE(s.at(a.id).active());
  }
  {  // A by B and B by A: the smaller event id wins, the other is refused
    learnlog::Event ab = sup(a, b, "2025-02-01T00:00:00Z"), ba = sup(b, a, "2024-01-01T00:00:00Z");
    auto s = learnlog::replay_events({a, b, ab, ba}, kHere);
    if (ab.id < ba.id) {
      EXPECT_EQ(by_of(s, a), b.id);
      EXPECT_EQ(by_of(s, b), "-");
    } else {
      EXPECT_EQ(by_of(s, b), a.id);
      EXPECT_EQ(by_of(s, a), "-");
    }
  }
  {  // two supersessions of one learning: the smaller event id wins whatever the times
    learnlog::Event ab = sup(a, b, "2025-01-01T00:00:00Z", "to b"), ac = sup(a, c, "2026-01-01T00:00:00Z", "to c");
    auto s = learnlog::replay_events({ac, ab, a, b, c}, kHere);
    EXPECT_EQ(by_of(s, a), ab.id < ac.id ? b.id : c.id);
  }
  {  // a ring of three is applied in full; only direct pairs are refused
    auto s = learnlog::replay_events({a, b, c, sup(a, b, "t"), sup(b, c, "t"), sup(c, a, "t")}, kHere);
    EXPECT_EQ(by_of(s, a), b.id);
    EXPECT_EQ(by_of(s, b), c.id);
    EXPECT_EQ(by_of(s, c), a.id);
  }
}

TEST(LearnlogStates, EqualTimesReplayInIdOrder) {
  learnlog::Event a = learned("a");
  learnlog::Event r1 = ev("2025-01-05T00:00:00Z", learnlog::Retired{a.id, "one"});
  learnlog::Event r2 = ev("2025-01-05T00:00:00Z", learnlog::Retired{a.id, "two"});
  const learnlog::Event& first = r1.id < r2.id ? r1 : r2;
  EXPECT_EQ(learnlog::replay_events({a, r1, r2}, kHere).at(a.id).retired, std::get<learnlog::Retired>(first.body).why);
  EXPECT_EQ(learnlog::replay_events({a, r2, r1}, kHere).at(a.id).retired, std::get<learnlog::Retired>(first.body).why);
  // Text order: a time with a fraction precedes the same second without one.
  learnlog::Event frac = ev("2025-01-06T00:00:00.250000Z", learnlog::Retired{a.id, "frac"});
  learnlog::Event whole = ev("2025-01-06T00:00:00Z", learnlog::Retired{a.id, "whole"});
  EXPECT_EQ(learnlog::replay_events({whole, frac, a}, kHere).at(a.id).retired, "frac");
}

TEST(LearnlogStates, IndexesOverStates) {
  learnlog::Event a = learned("ua"), b = learned("ub"), r = learned_research("r1"), r2 = learned_research("r2");
  learnlog::Event retired = ev("t", learnlog::Retired{b.id, "x"});
  learnlog::Event retired_r = ev("t", learnlog::Retired{r2.id, "x"});
  // A second learning carrying the same episode uuid (different content).
  Episode dup;
  dup.uuid = "ua";
  dup.author = "bob";
  dup.created_at = "2025-01-01T00:00:00Z";
  dup.text = "other";
  learnlog::Event a2 = learnlog::new_event(dup.created_at, "author:bob", learnlog::EventScope::shared, learnlog::Learned{learnlog::Learning{dup}});
  learnlog::LearningStates states = learnlog::replay_events({a, b, r, r2, retired, retired_r, a2}, kHere);

  auto by_ep = learnlog::states_by_episode(states);
  ASSERT_EQ(by_ep.size(), 2u);
  EXPECT_EQ(by_ep.at("ua")->learning, std::max(a.id, a2.id));
  EXPECT_EQ(by_ep.at("ub")->learning, b.id);
  EXPECT_EQ(learnlog::research_learning_ids(states), (std::set<std::string>{r.id, r2.id}));
  EXPECT_EQ(learnlog::inactive_episode_uuids(states), std::set<std::string>{"ub"});
}

TEST(LearnlogStates, GradeTimeOrderIsStable) {
  std::vector<std::pair<std::string, research::Grade>> g = {
      {"2025-03-01T10:00:00Z", research::Grade::wrong}, {"2025-03-01T10:00:00.250000Z", research::Grade::correct},
      {"2025-03-01T10:00:00Z", research::Grade::partial}};
  std::stable_sort(g.begin(), g.end(), learnlog::grade_time_order);
  EXPECT_EQ(g[0].second, research::Grade::correct);
  EXPECT_EQ(g[1].second, research::Grade::wrong);
  EXPECT_EQ(g[2].second, research::Grade::partial);
}

// On a real ledger: grades given here are marked with this device's id; duplicate writes of
// one event are stored and counted once.
TEST_F(LedgerTest, LearningStatesFromLedger) {
  Episode e;
  e.uuid = "u";
  e.author = "ann";
  e.created_at = "2025-01-01T00:00:00Z";
  e.text = "t";
  std::string id = learnlog::learn_episode(ledger_, e);
  learnlog::write_event(ledger_, "2025-01-02T00:00:00Z", learnlog::EventScope::private_, learnlog::Graded{id, research::Grade::correct, "ok", std::nullopt});
  write_event(ledger_, "2025-01-02T00:00:00Z", learnlog::EventScope::private_, learnlog::Graded{id, research::Grade::correct, "ok", std::nullopt});
  learnlog::insert_event(ledger_, learnlog::new_event("2025-01-03T00:00:00Z", "teammate", learnlog::EventScope::shared,
                                  learnlog::Graded{id, research::Grade::partial, "meh", std::nullopt}));
  for (int k = 0; k < 2; ++k) learnlog::append_learning_event(ledger_, learnlog::EventScope::private_, learnlog::Served{id, "s", "recall", std::nullopt});
  learnlog::LearningStates states = learnlog::learning_states(ledger_);
  ASSERT_EQ(states.size(), 1u);
  const learnlog::LearningState& s = states.at(id);
  ASSERT_EQ(s.grades.size(), 2u);
  EXPECT_TRUE(s.grades[0].here);
  EXPECT_FALSE(s.grades[1].here);
  EXPECT_EQ(s.served, 2u);
  EXPECT_TRUE(s.active());
  EXPECT_EQ(s.episode()->uuid, "u");
}


// Two rows carrying one event id (the id inside the text is taken as read): the later event's
// state replaces the earlier one, whichever row comes first, as in the plain replay.
TEST_F(LedgerTest, RepeatedEventIdInTheLogKeepsTheLaterState) {
  learnlog::Event early = learned("first", "2025-01-01T00:00:00Z");
  learnlog::Event late = learned("second", "2025-01-02T00:00:00Z");
  early.id = late.id = "dup";
  learnlog::Event graded = ev("2025-01-03T00:00:00Z", learnlog::Graded{"dup", research::Grade::partial, "ok", std::nullopt});
  for (const learnlog::Event* e : {&late, &early, &graded})
    ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, 'x', 'dup', NULL, ?2, 'private', ?3)",
                         {"row-" + e->at, e->at, learnlog::event_json(*e)});
  learnlog::LearningStates states = learnlog::learning_states(ledger_);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("dup").learned, late);
  EXPECT_EQ(states.at("dup").grades.size(), 1u);
  EXPECT_TRUE(states == learnlog::replay_events(learnlog::all_events(ledger_), learnlog::device_id(ledger_)));
}

// A log large enough to be read in parts on several connections and threads, with damaged rows
// and rows in other forms among the written ones: the same states as the plain reader and replay
// give.
TEST_F(LedgerTest, LargeLogReadsLikeThePlainReader) {
  std::string device = learnlog::device_id(ledger_);
  sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
  std::vector<std::string> ids;
  for (int i = 0; i < 45000; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02d.%06dZ", i / 3600 % 24, i / 60 % 60, i % 60, (i * 7919) % 1000000);
    if (i % 10 == 0) {
      Episode e;
      e.uuid = "ep" + std::to_string(i);
      e.author = "ann";
      e.created_at = at;
      e.text = i % 30 == 0 ? "quote \" and \u00fc" : "plain";
      learnlog::Event ev = learnlog::new_event(at, "author:ann", learnlog::EventScope::private_, learnlog::Learned{learnlog::Learning{e}});
      learnlog::insert_event(ledger_, ev);
      ids.push_back(ev.id);
      continue;
    }
    const std::string& target = ids[static_cast<size_t>(i) * 7 % ids.size()];
    learnlog::Body body;
    switch (i % 7) {
      case 0: body = learnlog::Graded{target, research::Grade::correct, "ok \"quoted\"", std::nullopt}; break;
      case 1: body = learnlog::SupersededBy{target, ids[static_cast<size_t>(i) % ids.size()], "newer"}; break;
      case 2: body = learnlog::Retired{target, "old"}; break;
      case 3: body = learnlog::Graded{target, research::Grade::wrong, "bad", "s"}; break;
      default: body = learnlog::Served{target, "s", "recall", std::nullopt}; break;
    }
    learnlog::insert_event(ledger_, learnlog::new_event(at, i % 2 ? device : "teammate", learnlog::EventScope::project, std::move(body)));
    if (i % 1000 == 1)
      ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, 'served', 'x', NULL, 't', 'project', ?2)",
                           {"bad" + std::to_string(i), "{\"id\": broken"});
  }
  tx.commit();
  learnlog::LearningStates plain = learnlog::replay_events(learnlog::all_events(ledger_), device);
  learnlog::LearningStates states = learnlog::learning_states(ledger_);
  ASSERT_EQ(states.size(), 4500u);
  EXPECT_TRUE(states == plain);
  size_t superseded = 0, retired = 0, graded = 0;
  for (const auto& [id, s] : states) {
    superseded += s.superseded_by.has_value();
    retired += s.retired.has_value();
    graded += s.grades.size();
  }
  EXPECT_GT(superseded, 0u);
  EXPECT_GT(retired, 0u);
  EXPECT_GT(graded, 0u);
}

}  // namespace
}  // namespace qb::memory::test

namespace qb::memory::test {
namespace {

// Random logs on a real ledger, dense in supersession chains and cycles (a by b and b by a, self,
// unknown learnings), with retirements, grades from two devices, served events and a damaged
// row: the states of any few learnings read alone are exactly theirs in the full replay, and so
// are the research learnings'.
TEST_F(LedgerTest, StatesOfSomeLearningsMatchTheFullReplay) {
  std::string device = learnlog::device_id(ledger_);
  std::mt19937 rng(2024);
  for (int round = 0; round < 6; ++round) {
    ledger_.db().execute("DELETE FROM events");
    std::uniform_int_distribution<int> pick(0, 39);
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
      std::string at = "2025-02-" + std::to_string(10 + i % 19) + "T00:00:00Z";
      learnlog::Event e = i % 5 == 0 ? learned_research("r" + std::to_string(round) + "-" + std::to_string(i), at)
                                     : learned("u" + std::to_string(round) + "-" + std::to_string(i), at);
      learnlog::insert_event(ledger_, e);
      ids.push_back(e.id);
    }
    ids.push_back("no-such-learning");
    auto any = [&] { return ids[static_cast<size_t>(pick(rng)) % ids.size()]; };
    for (int i = 0; i < 160; ++i) {
      std::string at = "2025-03-0" + std::to_string(1 + i % 9) + "T00:00:0" + std::to_string(i % 7) + "Z";
      learnlog::Body body;
      switch (rng() % 6) {
        case 0:
        case 1: body = learnlog::SupersededBy{any(), rng() % 9 ? any() : ids.back(), "why " + std::to_string(i)}; break;
        case 2: body = learnlog::Retired{any(), "old " + std::to_string(i)}; break;
        case 3: body = learnlog::Graded{any(), rng() % 2 ? research::Grade::correct : research::Grade::wrong, "s" + std::to_string(i), std::nullopt}; break;
        default: body = learnlog::Served{any(), "s", "recall", std::nullopt}; break;
      }
      learnlog::insert_event(ledger_, ev(at, std::move(body), rng() % 2 ? device : "teammate"));
    }
    ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES ('bad', 'served', ?1, NULL, 't', 'project', '{\"id\": broken')",
                         {ids[3]});

    learnlog::LearningStates full = learnlog::learning_states(ledger_);
    for (int pickings = 0; pickings < 8; ++pickings) {
      std::vector<std::string> some;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k) some.push_back(any());
      learnlog::LearningStates expected;
      for (const auto& id : some)
        if (auto it = full.find(id); it != full.end()) expected.insert(*it);
      EXPECT_TRUE(learnlog::learning_states_of(ledger_, some) == expected) << "round " << round;
    }
    learnlog::LearningStates research;
    for (const auto& [id, s] : full)
      if (s.research()) research.emplace(id, s);
    EXPECT_EQ(research.size(), 8u);
    EXPECT_TRUE(learnlog::research_learning_states(ledger_) == research);
    size_t superseded = 0;
    for (const auto& [id, s] : full) superseded += s.superseded_by.has_value();
    EXPECT_GT(superseded, 5u);
  }
  EXPECT_TRUE(learnlog::learning_states_of(ledger_, {}).empty());
}

}  // namespace
}  // namespace qb::memory::test

namespace qb::memory::test {
namespace {

// Random logs on a real ledger read by the log reader and by the plain reader and replay: few
// distinct times (so most order is decided by the ids), rows in the plain written form and in
// other forms (escaped texts) mixed, learned events arriving after the events about them, a
// learned id repeated in rows far apart (the later in the replay order wins), unknown learnings
// and damaged rows. Enough rows to fill several batches, read on several threads.
TEST_F(LedgerTest, RandomLogsReadLikeThePlainReader) {
  std::string device = learnlog::device_id(ledger_);
  std::mt19937 rng(99);
  for (int round = 0; round < 4; ++round) {
    ledger_.db().execute("DELETE FROM events");
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    std::vector<std::string> ids = {"no-such-learning"};
    auto at = [&] { return "2025-04-0" + std::to_string(1 + rng() % 3) + "T00:00:00Z"; };
    auto text = [&](const std::string& plain) { return rng() % 3 ? plain : plain + " \"quoted\" \u00e9\n"; };
    for (int i = 0; i < 3000; ++i) {
      auto any = [&] { return ids[rng() % ids.size()]; };
      learnlog::Body body;
      switch (rng() % 8) {
        case 0: {
          learnlog::Event e = rng() % 6 ? learned(text("u" + std::to_string(round) + "-" + std::to_string(i)), at())
                                        : learned_research("r" + std::to_string(round) + "-" + std::to_string(i), at());
          learnlog::insert_event(ledger_, e);
          ids.push_back(e.id);
          continue;
        }
        case 1: body = learnlog::SupersededBy{any(), any(), text("why")}; break;
        case 2: body = learnlog::Retired{any(), text("old")}; break;
        case 3:
        case 4: body = learnlog::Graded{any(), rng() % 2 ? research::Grade::correct : research::Grade::partial, text("s"), std::nullopt}; break;
        default: body = learnlog::Served{any(), text("s"), "recall", std::nullopt}; break;
      }
      learnlog::insert_event(ledger_, ev(at(), std::move(body), rng() % 2 ? device : "teammate"));
      if (rng() % 500 == 0)
        ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, 'served', 'x', NULL, 't', 'project', '{\"id\": broken')",
                             {"bad" + std::to_string(i)});
      if (rng() % 300 == 0 && ids.size() > 1) {
        // Another learned event under an id already in the log, stored as a row of its own, at
        // a time of its own (before or after the others), which decides which one stands.
        char when[32];
        std::snprintf(when, sizeof when, "2025-%s:%02d:%02dZ", rng() % 2 ? "03-31T00" : "04-05T00", i / 60 % 60, i % 60);
        learnlog::Event again = learned("again-" + std::to_string(i), when);
        again.id = ids[1 + rng() % (ids.size() - 1)];
        ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, 'learned', ?2, NULL, ?3, 'private', ?4)",
                             {"again" + std::to_string(i), again.id, again.at, learnlog::event_json(again)});
      }
    }
    tx.commit();
    learnlog::LearningStates states = learnlog::learning_states(ledger_);
    EXPECT_TRUE(states == learnlog::replay_events(learnlog::all_events(ledger_), device)) << "round " << round;
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const auto& entry) {
      const Episode* e = entry.second.episode();
      return e && e->uuid.starts_with("again-");
    })) << "round " << round;
    EXPECT_GT(states.size(), 200u);
  }
}

}  // namespace
}  // namespace qb::memory::test

namespace qb::memory::test {
namespace {

// A list of events long enough to be viewed and numbered in parts and shards: every state has
// exactly the served count, the grades (in time order) and the first retirement of the events
// naming its learning, counted here one by one; and the order of the list does not matter.
TEST(LearnlogStates, LongListReplaysLikeItsEventsOneByOne) {
  std::vector<learnlog::Event> events;
  std::vector<std::string> ids;
  std::map<std::string, uint32_t> served;
  std::map<std::string, std::vector<std::string>> grade_times;
  std::map<std::string, std::pair<std::string, std::string>> first_retired;  // (at + id, why)
  for (int i = 0; i < 60000; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2025-05-%02dT%02d:%02d:%02dZ", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
    if (i % 10 == 0) {
      events.push_back(learned("long-" + std::to_string(i), at));
      ids.push_back(events.back().id);
      continue;
    }
    const std::string target = i % 97 == 0 ? "no-such-learning" : ids[static_cast<size_t>(i) * 7919 % ids.size()];
    switch (i % 5) {
      case 0:
      case 1: events.push_back(ev(at, learnlog::Served{target, "s", "recall", std::nullopt})); break;
      case 2: events.push_back(ev(at, learnlog::Graded{target, research::Grade::partial, "ok", std::nullopt}, i % 2 ? kHere : "other")); break;
      default: events.push_back(ev(at, learnlog::Retired{target, "why " + std::to_string(i)})); break;
    }
    const learnlog::Event& e = events.back();
    if (std::holds_alternative<learnlog::Served>(e.body)) ++served[target];
    if (std::holds_alternative<learnlog::Graded>(e.body)) grade_times[target].push_back(e.at);
    if (const auto* r = std::get_if<learnlog::Retired>(&e.body)) {
      auto [it, fresh] = first_retired.try_emplace(target, e.at + e.id, r->why);
      if (!fresh && e.at + e.id < it->second.first) it->second = {e.at + e.id, r->why};
    }
  }
  learnlog::LearningStates states = learnlog::replay_events(events, kHere);
  ASSERT_EQ(states.size(), ids.size());
  for (const std::string& id : ids) {
    const learnlog::LearningState& s = states.at(id);
    EXPECT_EQ(s.served, served[id]) << id;
    std::vector<std::string> times = grade_times[id];
    std::sort(times.begin(), times.end());
    ASSERT_EQ(s.grades.size(), times.size()) << id;
    for (size_t k = 0; k < times.size(); ++k) EXPECT_EQ(s.grades[k].at, times[k]) << id;
    auto retired = first_retired.find(id);
    EXPECT_EQ(s.retired, retired == first_retired.end() ? std::nullopt : std::optional(retired->second.second)) << id;
  }
  std::mt19937 rng(5);
  std::shuffle(events.begin(), events.end(), rng);
  EXPECT_TRUE(learnlog::replay_events(events, kHere) == states);
}

// Supersessions in a list long enough to be decided and written on the work pool, dense in
// conflicts: naming itself, unknown learnings on either side, several of one learning, the
// reverse of an earlier one (a direct pair) and chains. Every state's supersession is the one a
// plain walk over the links in event id order gives, and the order of the list does not matter.
TEST(LearnlogStates, LongListSupersedesLikeItsLinksOneByOne) {
  std::vector<learnlog::Event> events;
  std::vector<std::string> ids;
  struct Link {
    std::string id, learning, by, why;
  };
  std::vector<Link> links;
  for (int i = 0; i < 40000; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2025-06-%02dT%02d:%02d:%02dZ", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
    if (i % 10 == 0 || ids.empty()) {
      events.push_back(learned("sup-" + std::to_string(i), at));
      ids.push_back(events.back().id);
      continue;
    }
    if (i % 3) {
      events.push_back(ev(at, learnlog::Graded{ids[static_cast<size_t>(i) * 31 % ids.size()], research::Grade::correct, "g", std::nullopt}));
      continue;
    }
    std::string target = ids[static_cast<size_t>(i) * 7919 % ids.size()];
    std::string by = ids[static_cast<size_t>(i) * 104729 % ids.size()];
    if (i % 13 == 0) by = target;
    if (i % 17 == 0) by = "no-such-learning";
    if (i % 19 == 0) target = "no-such-learning";
    if (i % 11 == 0 && !links.empty()) std::tie(target, by) = std::pair(links.back().by, links.back().learning);
    events.push_back(ev(at, learnlog::SupersededBy{target, by, "why " + std::to_string(i)}));
    links.push_back({events.back().id, target, by, "why " + std::to_string(i)});
  }
  std::sort(links.begin(), links.end(), [](const Link& x, const Link& y) {
    return std::tie(x.id, x.learning, x.by, x.why) < std::tie(y.id, y.learning, y.by, y.why);
  });
  const std::set<std::string> known(ids.begin(), ids.end());
  std::map<std::string, std::pair<std::string, std::string>> superseded;  // learning -> (by, why)
  size_t pairs_refused = 0;
  for (const Link& l : links) {
    if (l.learning == l.by || !known.contains(l.learning) || !known.contains(l.by) || superseded.contains(l.learning))
      continue;
    if (auto it = superseded.find(l.by); it != superseded.end() && it->second.first == l.learning) {
      ++pairs_refused;
      continue;
    }
    superseded[l.learning] = {l.by, l.why};
  }
  ASSERT_GT(superseded.size(), 1000u);
  ASSERT_GT(pairs_refused, 10u);
  learnlog::LearningStates states = learnlog::replay_events(events, kHere);
  ASSERT_EQ(states.size(), ids.size());
  for (const std::string& id : ids) {
    auto it = superseded.find(id);
    EXPECT_EQ(states.at(id).superseded_by, it == superseded.end() ? std::nullopt : std::optional(it->second)) << id;
  }
  std::mt19937 rng(6);
  std::shuffle(events.begin(), events.end(), rng);
  EXPECT_TRUE(learnlog::replay_events(events, kHere) == states);
}

// Learned events repeating an id in a list long enough to be scanned on the work pool, at
// times of their own or at the same time: the one latest in time stands, and of those at the
// same time the one latest in the list, as a plain walk over the list finds.
TEST(LearnlogStates, LongListKeepsTheLatestLearnedEventOfAnId) {
  std::vector<learnlog::Event> events;
  std::vector<std::string> ids;
  for (int i = 0; i < 30000; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2025-07-%02dT%02d:00:00Z", 1 + i * 7 % 28, i % 3);  // many alike
    learnlog::Event e = learned("again-" + std::to_string(i), at);
    if (i % 3 && !ids.empty()) e.id = ids[static_cast<size_t>(i) * 7919 % ids.size()];
    else ids.push_back(e.id);
    events.push_back(std::move(e));
  }
  for (int order = 0; order < 2; ++order) {
    std::map<std::string, std::pair<std::string, std::string>> standing;  // id -> (at, uuid)
    for (const learnlog::Event& e : events) {
      auto [it, fresh] = standing.try_emplace(e.id, e.at, "");
      if (fresh || e.at >= it->second.first) it->second = {e.at, std::get<Episode>(std::get<learnlog::Learned>(e.body).learning.record).uuid};
    }
    learnlog::LearningStates states = learnlog::replay_events(events, kHere);
    ASSERT_EQ(states.size(), ids.size()) << "order " << order;
    for (const auto& [id, want] : standing) {
      const learnlog::LearningState& s = states.at(id);
      EXPECT_EQ(s.learned.at, want.first) << id;
      ASSERT_NE(s.episode(), nullptr) << id;
      EXPECT_EQ(s.episode()->uuid, want.second) << id;
    }
    std::reverse(events.begin(), events.end());
  }
}

}  // namespace
}  // namespace qb::memory::test

namespace qb::memory::test {
namespace {

// A log long enough to be read in many batches, with grades made on the work pool batch by
// batch: every state's grades are exactly those of the events naming its learning, in (at, id)
// order, most of them at a time shared with others of the same learning, whether the log is read
// from the ledger or its events are replayed in process.
TEST_F(LedgerTest, GradesOfALongLogComeInTimeThenIdOrder) {
  const std::string device = learnlog::device_id(ledger_);
  std::vector<learnlog::Event> events;
  std::vector<std::string> ids;
  // Per learning: (at, id) -> the mark the state must hold.
  std::map<std::string, std::map<std::pair<std::string, std::string>, learnlog::GradeMark>> expected;
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    for (int i = 0; i < 40000; ++i) {
      const std::string at = "2025-06-0" + std::to_string(1 + i % 3) + "T00:00:00Z";
      if (i % 16 == 0) {
        events.push_back(learned("grades-" + std::to_string(i), at));
        ids.push_back(events.back().id);
      } else if (i % 4 == 1) {
        events.push_back(ev(at, learnlog::Served{ids[static_cast<size_t>(i) * 13 % ids.size()], "s", "recall", std::nullopt}));
      } else {
        const std::string& target = ids[static_cast<size_t>(i) * 7919 % ids.size()];
        const auto grade = i % 3 ? research::Grade::correct : research::Grade::wrong;
        const std::string& by = i % 2 ? device : std::string("teammate");
        events.push_back(ev(at, learnlog::Graded{target, grade, "signal " + std::to_string(i), std::nullopt}, by));
        expected[target][{at, events.back().id}] = {at, "signal " + std::to_string(i), grade, by == device};
      }
      learnlog::insert_event(ledger_, events.back());
    }
    tx.commit();
  }
  struct Case {
    const char* name;
    learnlog::LearningStates states;
  };
  Case cases[] = {{"from the ledger", learnlog::learning_states(ledger_)},
                  {"in process", learnlog::replay_events(events, device)}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.states.size(), ids.size()) << c.name;
    size_t shared_times = 0;
    for (const std::string& id : ids) {
      std::vector<learnlog::GradeMark> want;
      std::string last_at;
      for (const auto& [key, mark] : expected[id]) {
        shared_times += key.first == last_at;
        last_at = key.first;
        want.push_back(mark);
      }
      EXPECT_EQ(c.states.at(id).grades, want) << c.name << " " << id;
    }
    EXPECT_GT(shared_times, 10000u) << c.name;
  }
}

}  // namespace
}  // namespace qb::memory::test
