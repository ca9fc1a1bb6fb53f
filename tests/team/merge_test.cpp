#include "team/merge.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/ids.hpp"
#include "platform/fs/files.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

struct MergeDevice {
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  std::string file_text(const std::string& team) const { return read_file(team_file_path(*teams, team)); }
};

p2p::EndpointAddr merge_addr_of(const p2p::SecretKey& key, std::string relay) {
  return p2p::EndpointAddr{key.public_key(), {std::move(relay)}, {}, {}};
}

// A join entry by `key` on `grant`, made on a copy of `log` so the real one stays as it was.
Entry merge_join_entry(Log log, const p2p::SecretKey& key, const Grant& grant) {
  return append_entry(log, key, JoinOp{grant, "Zed"});
}

TEST(TeamMerge, StrangersAreRefusedAndNothingOfTheirsIsSaved) {
  MergeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey stranger = p2p::SecretKey::generate();
  const p2p::SecretKey other = p2p::SecretKey::generate();
  const Log log = load_team(*a.teams, team).log;
  const Grant fresh = make_invite(*a.teams, team, Role::member, merge_addr_of(other, "https://r/")).grant;
  const Grant expired = sign_grant(a.teams->key, team, Role::member, "2000-01-01T00:00:00Z");
  // `other` joins with `fresh` first, so the invite is used.
  const Grant used = make_invite(*a.teams, team, Role::member, merge_addr_of(other, "https://r/")).grant;
  merge_entries(*a.teams, team, {merge_join_entry(log, other, used)}, {}, member_id(other), SenderCheck::active_member);

  Entry bad_sig = merge_join_entry(log, stranger, fresh);
  bad_sig.sig[5] = bad_sig.sig[5] == 'A' ? 'B' : 'A';
  Entry as_member = merge_join_entry(log, stranger, fresh);
  as_member.by = member_id(other);  // a member's id on the stranger's entry
  // An expired invite with the entry backdated to before its expiry.
  Log backdated_log = log;
  Entry backdated{team, "", "1999-12-31T00:00:00Z", member_id(stranger), current_heads(log), JoinOp{expired, "Zed"}, ""};
  backdated.id = uuid_v4();
  sign_entry(backdated, stranger);

  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad signature", {bad_sig}, "you are not a member of this team"},
      {"a member's by", {as_member}, "you are not a member of this team"},
      {"expired invite, backdated", {backdated}, "the invite has expired"},
      {"used invite", {merge_join_entry(log, stranger, used)}, "the invite was already used"},
      {"nothing", {}, "you are not a member of this team"},
  };
  const std::string before = a.file_text(team);
  for (const auto& c : cases) {
    AddrMap addrs{{member_id(stranger), merge_addr_of(stranger, "https://evil/")}};
    EXPECT_EQ(error_of([&] {
                merge_entries(*a.teams, team, c.entries, addrs, member_id(stranger), SenderCheck::active_member);
              }),
              c.error)
        << c.what;
    EXPECT_EQ(a.file_text(team), before) << c.what;
  }
  // The same fresh invite, presented honestly, lets the stranger in.
  auto [added, state] = merge_entries(*a.teams, team, {merge_join_entry(log, stranger, fresh)}, {},
                                      member_id(stranger), SenderCheck::active_member);
  EXPECT_EQ(added, 1u);
  EXPECT_NE(find_member(state, member_id(stranger)), nullptr);
}

// A member passes on entries the fold refuses: a join on a grant that a device which never was a
// member signed itself, a rename after it, and a rename of its own without an admin's right
// beside its leave.
// None is kept; a refused one that a kept entry follows is, since a fold orders and judges
// entries by their ancestry.
TEST(TeamMerge, RefusedEntriesAreNotKeptUnlessAKeptOneFollows) {
  MergeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey member = p2p::SecretKey::generate(), stranger = p2p::SecretKey::generate();
  const Grant grant = make_invite(*a.teams, team, Role::member, merge_addr_of(member, "https://r/")).grant;
  Log theirs = load_team(*a.teams, team).log;  // the member's copy
  admitted_join(theirs, member, grant, "Mo", a.teams->key);
  const std::string joined = theirs.entries[1].id, join = theirs.entries[2].id;  // the join, its admission
  auto add = [&](const p2p::SecretKey& key, std::vector<std::string> after, Op op) {
    Entry e{team, uuid_v4(), now_rfc3339(), member_id(key), std::move(after), std::move(op), ""};
    sign_entry(e, key);
    theirs.entries.push_back(e);
    return e.id;
  };
  const std::string own_grant =
      add(stranger, {join}, JoinOp{sign_grant(stranger, team, Role::admin, grant.expires_at), "Sly"});
  const std::string rename = add(stranger, {own_grant}, RenameOp{"Mine"});
  const std::string members_rename = add(member, {join}, RenameOp{"Ours"});  // no admin
  const std::string followed = add(stranger, {join}, LeaveOp{});
  const std::string members_leave = add(member, {followed}, LeaveOp{});

  auto [added, state] = merge_entries(*a.teams, team, theirs.entries, {}, member_id(member));
  EXPECT_EQ(added, 4u);
  std::vector<std::string> kept;
  for (const Entry& e : load_team(*a.teams, team).log.entries) kept.push_back(e.id);
  EXPECT_EQ(kept, (std::vector<std::string>{team, joined, join, followed, members_leave}));
  const TeamState all = apply_log(theirs);
  EXPECT_EQ(state.members, all.members);
  EXPECT_EQ(state.applied, all.applied);
  EXPECT_EQ(state.rejected.count(own_grant) + state.rejected.count(rename) + state.rejected.count(members_rename), 0u);
  EXPECT_EQ(state.rejected.at(followed), all.rejected.at(followed));
  // Its leave, which the rename does not follow nor the leave the rename, took its rights first.
  EXPECT_EQ(all.rejected.at(members_rename), "signed by someone who was losing that right at the time");
  // Passed on again, they are dropped again and the file stays as it is.
  const std::string before = a.file_text(team);
  EXPECT_EQ(merge_entries(*a.teams, team, theirs.entries, {}, member_id(member)).first, 0u);
  EXPECT_EQ(a.file_text(team), before);
}

TEST(TeamMerge, AddressesProjectsAndBackupKeys) {
  MergeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey b = p2p::SecretKey::generate(), c = p2p::SecretKey::generate();
  const std::string bid = member_id(b), cid = member_id(c);
  merge_entries(*a.teams, team, {}, {{cid, merge_addr_of(c, "https://c1/")}}, bid);
  merge_entries(*a.teams, team, {},
                {{bid, merge_addr_of(b, "https://b2/")},
                 {cid, merge_addr_of(c, "https://c2/")},
                 {a.teams->id, merge_addr_of(b, "https://me/")},
                 {member_id(p2p::SecretKey::generate()), merge_addr_of(c, "https://mismatch/")}},
                bid);
  TeamFile file = load_team(*a.teams, team);
  ASSERT_EQ(file.addrs.size(), 2u);
  EXPECT_EQ(file.addrs.at(bid).relay_urls, std::vector<std::string>{"https://b2/"});
  EXPECT_EQ(file.addrs.at(cid).relay_urls, std::vector<std::string>{"https://c1/"});

  store_member_projects(*a.teams, team, bid, std::set<std::string>{"p1", "p2"});
  const auto written = fs::last_write_time(team_file_path(*a.teams, team));
  fs::last_write_time(team_file_path(*a.teams, team), written - std::chrono::hours(1));
  store_member_projects(*a.teams, team, bid, std::set<std::string>{"p2", "p1"});
  EXPECT_EQ(fs::last_write_time(team_file_path(*a.teams, team)), written - std::chrono::hours(1));

  // Received backup keys: only those the admin signed are taken in, and a record stored without
  // such a signature gives way to one that has it.
  const std::string known_id = load_team(*a.teams, team).keys.begin()->first;
  const BackupKey known = load_team(*a.teams, team).keys.begin()->second;
  auto signed_by = [&](const p2p::SecretKey& signer, const std::string& id, uint64_t generation) {
    BackupKey key = random_key({}, generation);
    sign_backup_key(key, signer, team, id);
    return key;
  };
  with_team_lock(*a.teams, team, [&](TeamFile& f) { f.keys["planted"] = BackupKey{"k", "t", {}, 5, {}, {}}; });
  const BackupKey fresh = signed_by(a.teams->key, "new", 1), replacing = signed_by(a.teams->key, "planted", 2);
  merge_backup_keys(*a.teams, team,
                    {{known_id, signed_by(a.teams->key, known_id, 9)},
                     {"new", fresh},
                     {"planted", replacing},
                     {"unsigned", BackupKey{"k", "t", {}, 1, {}, {}}},
                     {"by a member", signed_by(b, "by a member", 1)}});
  file = load_team(*a.teams, team);
  EXPECT_EQ(file.keys.size(), 3u);
  EXPECT_EQ(file.keys.at(known_id), known);
  EXPECT_EQ(file.keys.at("new"), fresh);
  EXPECT_EQ(file.keys.at("planted"), replacing);
  EXPECT_EQ(error_of([&] { merge_backup_keys(*a.teams, "nope", {{"x", BackupKey{}}}); }), "not a team id");
}

}  // namespace
}  // namespace qb::team
