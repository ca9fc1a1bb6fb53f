/*
 * Checks how saved teams are listed, picked by name or id, and turned into summaries with a row
 * for each member. summary_team_of_other writes team files under chosen ids, so that name order,
 * folder order and membership can be set apart from each other. The listing tests build up a
 * folder of valid and stray files, then remove or damage some of them to see what picking and
 * listing do.
 */
#include "team/summary.hpp"

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/membership.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

struct SummaryDevice {
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
};

// A team saved under a chosen id, made by another device, which this device joined or not.
std::string summary_team_of_other(const Teams& mine, const std::string& id, const std::string& name, bool joined) {
  // A new key for each call, so this device is a member only if `joined` adds it.
  const p2p::SecretKey other = p2p::SecretKey::generate();
  TeamFile file;
  // The first entry uses the team id as its own id and follows no other entry. It starts with an
  // empty signature and is signed next, since signing covers the other fields.
  file.log = Log{id, {Entry{id, id, now_rfc3339(), member_id(other), {}, CreateOp{name, "Other"}, {}}}};
  sign_entry(file.log.entries[0], other);
  if (joined) {
    // An expiry this far ahead keeps the result independent of the day the test runs.
    const Grant grant = sign_grant(other, id, Role::member, "2999-01-01T00:00:00Z");
    admitted_join(file.log, mine.key, grant, "Me", other);
  }
  save_team(mine, id, file);
  return id;
}

TEST(TeamSummaries, ListingReadsOnlyTeamFilesAndSortsByName) {
  SummaryDevice d;
  EXPECT_TRUE(list_teams(*d.teams).empty());
  // With no teams, asking for none in particular gives nothing, while asking for a name is an
  // error.
  EXPECT_EQ(pick_team(*d.teams, std::nullopt), std::nullopt);
  EXPECT_EQ(error_of([&] { pick_team(*d.teams, "Crew"); }), "you're not in a team called Crew");

  // The ids run against the order of creation: "Beta" has the lower id, so it must come before
  // "beta" although it is saved later.
  const std::string t1 = summary_team_of_other(*d.teams, "22222222-2222-4222-8222-222222222222", "beta", true);
  const std::string t2 = summary_team_of_other(*d.teams, "11111111-1111-4111-8111-111111111111", "Beta", true);
  const std::string t3 = summary_team_of_other(*d.teams, "33333333-3333-4333-8333-333333333333", "Alpha", false);
  const std::string t4 = summary_team_of_other(*d.teams, "44444444-4444-4444-8444-444444444444", "\xc3\x96sel", true);
  const fs::path dir = d.teams->teams_dir;
  for (const char* name : {"55555555-5555-4555-8555-555555555555.JSON", "55555555-5555-4555-8555-555555555555.json.tmp",
                           "55555555-5555-4555-8555-555555555555.lock", "not-a-team.json", ".json", "notes.txt"}) {
    // The content is broken JSON, so reading any of these would fail the listing; success shows
    // they are passed over by their names.
    testing::write_file(dir / name, "{");
  }
  const std::vector<TeamSummary> listed = list_teams(*d.teams);
  std::vector<std::string> ids;
  for (const TeamSummary& s : listed) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3, t2, t1, t4}));  // "beta" ties keep folder order
  EXPECT_FALSE(listed[0].role);  // a team this device never joined is listed, with no role
  EXPECT_EQ(listed[0].members.size(), 1u);

  struct Case {
    std::optional<std::string> wanted;
    std::string result;  // the id, or the error
  };
  // Names are trimmed and compared without regard to case for ASCII letters only. The name of t4
  // therefore matches when just its last three letters are in upper case, but not when its first
  // letter changes case. " BETA " fits two teams and gives the first one listed, and a blank name
  // counts as none.
  const std::vector<Case> cases = {
      {" BETA ", t2},
      {t1, t1},
      {"\xc3\x96SEL", t4},
      {"\xc3\xb6sel", "you're not in a team called \xc3\xb6sel"},
      {"Alpha", "you're not in a team called Alpha"},
      {"  ", "you're in several teams (Beta, beta, \xc3\x96sel); say which one with `team`"},
      {std::nullopt, "you're in several teams (Beta, beta, \xc3\x96sel); say which one with `team`"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // A picked id and an error message end in the same string, so one table can hold both kinds
      // of result.
      got = pick_team(*d.teams, c.wanted).value_or("<none>");
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.wanted.value_or("<nothing>");
  }
  fs::remove(dir / (t1 + ".json"));
  fs::remove(dir / (t2 + ".json"));
  // The unjoined t3 is still in the folder but is not counted, which leaves t4 as the only choice.
  EXPECT_EQ(pick_team(*d.teams, std::nullopt), t4);

  // One damaged file fails the whole listing.
  testing::write_file(dir / (t3 + ".json"), "{");
  EXPECT_EQ(error_of([&] { list_teams(*d.teams); }), (dir / (t3 + ".json")).string() + " is damaged");
}

TEST(TeamSummaries, RowsCarryEachMembersLastSync) {
  SummaryDevice d;
  const std::string team = create_team(*d.teams, "Crew", "Ann").id;
  const std::string other = summary_team_of_other(*d.teams, "66666666-6666-4666-8666-666666666666", "X", true);
  (void)other;
  with_team_lock(*d.teams, team, [&](TeamFile& file) {
    // Sync results are kept by member id; the summary joins them to the member rows.
    file.peers[d.teams->id] = PeerStatus{"2025-03-04T05:06:07Z", "timed out"};
    file.backup = BackupConf{"/b", std::nullopt, "full", "digest"};
  });
  const TeamSummary summary = team_summary(*d.teams, team);
  ASSERT_EQ(summary.members.size(), 1u);
  EXPECT_EQ(summary.members[0].last_sync_at, "2025-03-04T05:06:07Z");
  EXPECT_EQ(summary.members[0].last_error, "timed out");
  // The stored backup settings have a fourth value, "digest", which the summary leaves out.
  EXPECT_EQ(summary.backup, (BackupSummary{"/b", std::nullopt, "full"}));
  EXPECT_EQ(team_summary(*d.teams, "66666666-6666-4666-8666-666666666666").members.at(0).last_sync_at, std::nullopt);

  const MemberRow row{"m1", "Ann", Role::admin, true, "2025-03-04T05:06:07Z", std::nullopt, "dial failed"};
  // Keys come out in alphabetical order, and a missing time is written as null rather than
  // dropped.
  EXPECT_EQ(member_row_json(row).dump(),
            R"({"id":"m1","joined_at":"2025-03-04T05:06:07Z","last_error":"dial failed","last_sync_at":null,)"
            R"("name":"Ann","role":"admin","this_device":true})");
}

}  // namespace
}  // namespace qb::team
