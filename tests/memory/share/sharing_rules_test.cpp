// Which private learnings are offered to the team and why the others are held back, the team
// copy (user folders redacted, a derived uuid), and sharing itself on a real ledger.
#include <gtest/gtest.h>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/share/learning_marks.hpp"
#include "memory/share/sharing_rules.hpp"

namespace qb::memory::test {
namespace {

using namespace qb::memory::share;

class SharingRulesTest : public LedgerTest {
 protected:
  Episode add(Space space, std::optional<std::string> project, const std::string& text, const std::string& at) {
    Episode e = new_episode("ann", space, Kind::worked, std::move(project), text);
    e.created_at = at;
    learnlog::insert_episode(ledger_, e, false, std::nullopt);
    return e;
  }
};

TEST(SharingRedact, UserFolders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\alice\\repo", "~\\repo"},
      {"open /home/bob/x now", "open ~/x now"},
      {"/Users/Shared/x", "/Users/Shared/x"},
      {"D:\\Users\\ann", "~"},
      {":\\Users\\ann", "~"},
      {"/home/ x", "/home/ x"},
      {"/Users/j.doe-2_x/a and /Users/k/b", "~/a and ~/b"},
      {"9:/Users/ann/x", "9~/x"},
      {"/home/\xc3\xa9milie/x", "~/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_user_paths(in), out) << in;
}

TEST(SharingTeamCopy, PersonalSecretAndCopy) {
  Episode e = new_episode("ann", Space::private_, Kind::failed, std::nullopt, "  Build in /home/ann/qb  ");
  auto reason = [&](std::optional<std::string> project, std::optional<std::string> home = std::nullopt) {
    Episode x = e;
    x.project = std::move(project);
    auto copy = team_copy(x, home);
    return std::holds_alternative<std::string>(copy) ? std::get<std::string>(copy) : std::string("offered");
  };
  EXPECT_EQ(reason(std::nullopt), "from a personal task, not a project");
  EXPECT_EQ(reason(std::string(24, 'a')), "from a personal task, not a project");
  EXPECT_EQ(reason("0123456789abcdefABCDEF01"), "from a personal task, not a project");
  EXPECT_EQ(reason(std::string(23, 'a')), "offered");
  EXPECT_EQ(reason(std::string(25, 'a')), "offered");
  EXPECT_EQ(reason("Alice", "alice"), "from a personal task, not a project");
  EXPECT_EQ(reason("Alice", "bob"), "offered");

  e.project = "qb";
  e.why = "the path /Users/ann/x was wrong";
  e.agent = "claude";
  e.sig = "s";
  auto copy = std::get<Episode>(team_copy(e, std::nullopt));
  EXPECT_EQ(copy.uuid, team_copy_uuid(e.uuid));
  EXPECT_EQ(copy.uuid.size(), 36u);
  EXPECT_EQ(copy.uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(copy.uuid[19]), std::string::npos);
  EXPECT_EQ(copy.text, "Build in ~/qb");
  EXPECT_EQ(copy.why, "the path ~/x was wrong");
  EXPECT_EQ(copy.space, Space::team);
  EXPECT_EQ(copy.agent, "claude");
  EXPECT_FALSE(copy.sig);
  EXPECT_FALSE(copy.team);
  e.instead = "use token ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_EQ(std::get<std::string>(team_copy(e, std::nullopt)), "may hold a secret");
}

TEST_F(SharingRulesTest, CandidatesAndReasons) {
  add(Space::team, std::string("qb"), "Run ~\\x first", "2026-01-01T00:00:00Z");
  Episode offered = add(Space::private_, std::string("qb"), "Cache the deps", "2026-01-02T00:00:00Z");
  add(Space::private_, std::string("qb"), "Cache the deps", "2026-01-03T00:00:00Z");           // already shared
  add(Space::private_, std::string("qb"), "Run C:\\Users\\ann\\x first", "2026-01-04T00:00:00Z");  // already shared
  add(Space::private_, std::nullopt, "No project", "2026-01-05T00:00:00Z");
  add(Space::private_, std::string("qb"), "Mine alone", "2026-01-06T00:00:00Z");
  keep_private(ledger_, "Mine alone");
  add(Space::private_, std::string("qb"), "  Mine alone \n", "2026-01-07T00:00:00Z");
  Episode by_uuid = add(Space::private_, std::string("qb"), "Old style mark", "2026-01-08T00:00:00Z");
  ledger::meta_put(ledger_, "keep_private:" + by_uuid.uuid, "1");
  Episode old = add(Space::private_, std::string("qb"), "Outdated way", "2026-01-09T00:00:00Z");
  Episode newer = add(Space::private_, std::string("web"), "Better way", "2026-01-10T00:00:00Z");
  supersede_learning(ledger_, old.uuid, newer, "newer");

  auto got = share_candidates(ledger_, std::nullopt, {{"qb", "quillbarrow"}}, false);
  ASSERT_EQ(got.pairs.size(), 2u);
  EXPECT_EQ(got.pairs[0].first.uuid, offered.uuid);
  EXPECT_EQ(got.pairs[0].second.project, "quillbarrow");  // the teammates' name for it
  EXPECT_EQ(got.pairs[1].first.uuid, newer.uuid);
  EXPECT_EQ(got.pairs[1].second.project, "web");
  EXPECT_EQ(got.skipped, (std::map<std::string, uint64_t>{{"already shared", 2},
                                                          {"from a personal task, not a project", 1},
                                                          {"recorded as private on purpose", 3},
                                                          {"replaced by a newer learning", 1}}));
  auto strict = share_candidates(ledger_, std::nullopt, {{"qb", "quillbarrow"}}, true);
  ASSERT_EQ(strict.pairs.size(), 1u);
  EXPECT_EQ(strict.skipped["from a project nobody else in this team works on"], 1u);
  EXPECT_EQ(strict.skipped["from a personal task, not a project"], 1u);  // the personal test comes first
}

TEST_F(SharingRulesTest, ShareWithTeamCarriesGradesAndIsIdempotent) {
  Episode source = add(Space::private_, std::string("qb"), "Pin the compiler", "2026-01-02T00:00:00Z");
  const std::string source_learning = learnlog::learn_episode(ledger_, source);
  learnlog::write_event(ledger_, "2026-01-03T00:00:00.000000Z", learnlog::EventScope::project,
                        learnlog::Graded{source_learning, research::Grade::partial, "helped a bit", std::nullopt});
  auto first = share_candidates(ledger_, std::nullopt, {}, false);
  ASSERT_EQ(first.pairs.size(), 1u);
  share_with_team(ledger_, first.pairs, "t1");

  auto team = ledger::episode_by_uuid(ledger_, team_copy_uuid(source.uuid));
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team, "t1");
  EXPECT_EQ(team->space, Space::team);
  auto states = learnlog::learning_states(ledger_);
  const auto team_learning = *learnlog::learning_of_ref(ledger_, team->uuid);
  ASSERT_EQ(states.at(team_learning).grades.size(), 1u);
  EXPECT_EQ(states.at(team_learning).grades[0].signal, "helped a bit");
  EXPECT_EQ(states.at(team_learning).grades[0].at, "2026-01-03T00:00:00.000000Z");
  EXPECT_FALSE(states.at(source_learning).active());

  auto second = share_candidates(ledger_, std::nullopt, {}, false);
  EXPECT_TRUE(second.pairs.empty());
  EXPECT_EQ(second.skipped["replaced by a newer learning"], 1u);
  // The same pairs shared again (another device's run): the stored copy is left as it is.
  share_with_team(ledger_, first.pairs, "t1");
  EXPECT_EQ(ledger::count_episodes(ledger_, Space::team), 1);
  share_with_team(ledger_, {}, "t1");
}

}  // namespace
}  // namespace qb::memory::test
