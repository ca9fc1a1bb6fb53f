/*
 * Checks how teams are created, joined, changed and left by running several devices in one
 * process, each with a temporary data folder and its own signing key. A join is written into the
 * admin's team file under that team's lock, and the finished file is then copied byte for byte to
 * the joiner, which takes the place of a sync between the two. The tests compare returned
 * summaries and error texts, then look at the files on disk to see what a call left behind.
 */
#include "team/membership.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/telemetry.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/time.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/replay.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// A device of its own: a data folder and its team context.
struct MembershipDevice {
  testing::TempDir dir;
  // Needs `dir` to be declared first: members are initialised in order, so `dir.path()` would
  // otherwise be read before the folder object exists. Destruction runs the other way round, which
  // releases this pointer before the folder goes.
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  fs::path file_of(const std::string& id) const { return team_file_path(*teams, id); }
};

// Each call makes a new random key, so two addresses differ even on the same relay. A test that
// compares addresses has to keep the object, as `own` is kept below.
p2p::EndpointAddr membership_addr(const std::string& relay) {
  return p2p::EndpointAddr{p2p::SecretKey::generate().public_key(), {relay}, {}, {}};
}

// `joiner` joins `team` on `admin`'s device with a fresh invite, and gets a copy of the file.
void membership_join(MembershipDevice& admin, MembershipDevice& joiner, const std::string& team, Role role,
                     const std::string& name) {
  // A grant lets in one joiner, so each call makes its own; a second join on the same grant would
  // be refused as already used.
  const Link link = make_invite(*admin.teams, team, role, membership_addr("https://r.example/"));
  with_team_lock(*admin.teams, team, [&](TeamFile& file) {
    admitted_join(file.log, joiner.teams->key, link.grant, name, admin.teams->key);
  });
  // Has to come after the locked block, so that the file read here already holds the join. The
  // joiner keeps its own key and so acts on the copy as itself, not as the admin.
  write_file_atomic(joiner.file_of(team), read_file(admin.file_of(team)));
}

TEST(TeamMembership, CreatesATeamWithOneAdminAndOneBackupKey) {
  MembershipDevice a;
  EXPECT_EQ(error_of([&] { create_team(*a.teams, "  ", "Ann"); }), "a team needs a name");
  EXPECT_EQ(error_of([&] { create_team(*a.teams, "Crew", "\t"); }), "say what your teammates should call you");
  // A refused name must leave nothing behind: no team file, no lock file and no queued event.
  EXPECT_TRUE(fs::is_empty(a.teams->teams_dir));
  EXPECT_TRUE(core::read_outbox(a.dir.path()).empty());

  const TeamSummary summary = create_team(*a.teams, "  Crew ", " Ann ");
  EXPECT_EQ(summary.name, "Crew");
  EXPECT_EQ(summary.role, Role::admin);
  ASSERT_EQ(summary.members.size(), 1u);
  // `joined_at` is a clock time the test can't know beforehand, so it is taken from the result and
  // compared with itself.
  EXPECT_EQ(summary.members[0], (MemberRow{a.teams->id, "Ann", Role::admin, true, summary.members[0].joined_at,
                                           std::nullopt, std::nullopt}));
  const TeamFile file = load_team(*a.teams, summary.id);
  EXPECT_EQ(file.log.entries.size(), 1u);
  EXPECT_EQ(file.log.entries[0].id, summary.id);
  ASSERT_EQ(file.keys.size(), 1u);
  const BackupKey& key = file.keys.begin()->second;
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. The
  // next check allows just the URL-safe base64 alphabet.
  EXPECT_EQ(key.key.size(), 43u);
  EXPECT_EQ(key.key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(key.generation, 0u);
  EXPECT_NE(file.keys.begin()->first, summary.id);
  EXPECT_TRUE(file.addrs.empty() && file.peers.empty() && file.projects.empty() && !file.backup);
  EXPECT_EQ(testing::mode_of(a.file_of(summary.id)), 0600u);
  const auto outbox = core::read_outbox(a.dir.path());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_NE(outbox[0].find("team_created"), std::string::npos);
}

TEST(TeamMembership, InvitesCarryAWeeksGrantAndActiveTeammatesAddresses) {
  MembershipDevice a, b, c;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const auto before = now();
  const p2p::EndpointAddr own = membership_addr("https://own.example/");
  Link link = make_invite(*a.teams, team, Role::member, own);
  EXPECT_EQ(link.team, team);
  EXPECT_EQ(link.name, "Crew");
  EXPECT_EQ(link.addrs, std::vector<p2p::EndpointAddr>{own});
  const auto expires = parse_time(link.grant.expires_at);
  ASSERT_TRUE(expires);
  // 604800 seconds are 7 days. The expiry is held between a clock reading from before the call and
  // one from after it, so a slow run doesn't fail the test.
  EXPECT_GE(unix_seconds(*expires), unix_seconds(before) + 604800);
  EXPECT_LE(unix_seconds(*expires), unix_seconds(now()) + 604800);

  membership_join(a, b, team, Role::member, "Bob");
  membership_join(a, c, team, Role::member, "Cy");
  EXPECT_EQ(error_of([&] { make_invite(*b.teams, team, Role::member, own); }), "only an admin can invite people to Crew");

  // Five known teammates, two of them removed, plus this device itself: own address first, then
  // the first three active ones in member-id order.
  std::vector<MembershipDevice> others(3);
  for (size_t k = 0; k < others.size(); ++k) membership_join(a, others[k], team, Role::member, "O" + std::to_string(k));
  std::map<std::string, p2p::EndpointAddr> known;
  // This device gets an address too, to show that it is left out of the link. The std::map sorts
  // by id, which gives the order the expected list relies on.
  for (const auto* d : {&b, &c, &others[0], &others[1], &others[2], &a}) known[d->teams->id] = membership_addr("https://" + d->teams->id.substr(0, 8) + "/");
  with_team_lock(*a.teams, team, [&](TeamFile& file) { file.addrs = known; });
  remove_member(*a.teams, team, b.teams->id);
  remove_member(*a.teams, team, others[1].teams->id);
  link = make_invite(*a.teams, team, Role::admin, own);
  std::vector<p2p::EndpointAddr> expected{own};
  // Six known addresses, less this device's own and those of the two removed members, leave three,
  // so the link holds four with `own` in front.
  for (const auto& [id, addr] : known) {
    if (id == a.teams->id || id == b.teams->id || id == others[1].teams->id || expected.size() == 4) continue;
    expected.push_back(addr);
  }
  EXPECT_EQ(link.addrs, expected);
}

TEST(TeamMembership, ChangesGoThroughTheLogAndRefusalsLeaveTheFile) {
  MembershipDevice a, b;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  membership_join(a, b, team, Role::member, "Bob");
  write_file_atomic(b.file_of(team), read_file(a.file_of(team)));

  EXPECT_EQ(error_of([&] { remove_member(*a.teams, team, a.teams->id); }), "to take yourself out of the team, leave it");
  EXPECT_EQ(error_of([&] { record_op(*a.teams, "abc", LeaveOp{}); }), "not a team id");
  // The id is checked before the lock is taken, so a text that is no team id doesn't create a lock
  // file named after it.
  EXPECT_FALSE(fs::exists(a.teams->teams_dir / "abc.lock"));

  const std::string before = read_file(b.file_of(team));
  EXPECT_EQ(error_of([&] { rename_team(*b.teams, team, "Mine"); }), "only an admin can rename the team");
  EXPECT_EQ(error_of([&] { set_member_role(*b.teams, team, b.teams->id, Role::admin); }), "only an admin can change roles");
  // Compared as bytes, so a refused change may neither append an entry nor rewrite the file in
  // another form.
  EXPECT_EQ(read_file(b.file_of(team)), before);

  EXPECT_EQ(rename_team(*a.teams, team, " Crew 2 ").name, "Crew 2");
  TeamSummary summary = set_member_role(*a.teams, team, b.teams->id, Role::admin);
  EXPECT_EQ(summary.members.at(1).role, Role::admin);
  EXPECT_FALSE(summary.members.at(1).this_device);
  EXPECT_EQ(error_of([&] { forget_team(*a.teams, team); }), "leave the team before removing it from this device");
  EXPECT_TRUE(fs::exists(a.file_of(team)));
  // After leaving, this device has no role in the summary, and Bob's row is the one that remains.
  summary = leave_team(*a.teams, team);
  EXPECT_FALSE(summary.role);
  EXPECT_EQ(summary.members.size(), 1u);
  forget_team(*a.teams, team);
  EXPECT_FALSE(fs::exists(a.file_of(team)));
  // Forgetting a team deletes its file but keeps the lock file beside it, which has the same name
  // with another extension.
  fs::path lock = a.file_of(team);
  lock.replace_extension("lock");
  EXPECT_TRUE(fs::exists(lock));
}

}  // namespace
}  // namespace qb::team
