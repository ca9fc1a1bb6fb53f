#include "team/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "p2p/signature_text.hpp"
#include "team/append.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"

namespace qb::team {
namespace {

using testing::error_of;

p2p::SecretKey replay_key(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(seed);
  return p2p::SecretKey::from_bytes(bytes);
}

// A log built by hand: entries with chosen ids, times and predecessors, really signed.
struct ReplayLog {
  p2p::SecretKey a = replay_key(1), b = replay_key(2), c = replay_key(3), d = replay_key(4);
  Log log{"team-1", {}};

  Entry& add(const p2p::SecretKey& key, std::string id, std::string at, std::vector<std::string> after, Op op) {
    Entry e{log.team, std::move(id), std::move(at), member_id(key), std::move(after), std::move(op), {}};
    sign_entry(e, key);
    log.entries.push_back(std::move(e));
    return log.entries.back();
  }
  Grant grant(const p2p::SecretKey& by, Role role, std::string invite,
              std::string expires_at = "2025-01-10T00:00:00Z") {
    Grant g{log.team, std::move(invite), role, std::move(expires_at), member_id(by), {}};
    g.sig = p2p::signature_text(by, grant_signing_bytes(g, kGrantTag));
    return g;
  }
  // A founds the team; B joins as a member.
  void found() {
    add(a, "team-1", "2025-01-01T00:00:00Z", {}, CreateOp{" Crew ", "Ann"});
    add(b, "j-b", "2025-01-01T00:00:01Z", {"team-1"}, JoinOp{grant(a, Role::member, "inv-b"), " Bob "});
  }
  std::string id(const p2p::SecretKey& key) const { return member_id(key); }
};

TEST(TeamReplay, AFoundedTeam) {
  EXPECT_TRUE(apply_log(Log{"t", {}}).members.empty());
  ReplayLog r;
  r.found();
  const TeamState state = apply_log(r.log);
  EXPECT_EQ(state.name, " Crew ");  // a create's names stand as given
  ASSERT_EQ(state.members.size(), 2u);
  EXPECT_EQ(state.members[0], (Member{r.id(r.a), "Ann", "2025-01-01T00:00:00Z", std::nullopt, Role::admin}));
  EXPECT_EQ(state.members[1], (Member{r.id(r.b), "Bob", "2025-01-01T00:00:01Z", std::nullopt, Role::member}));
  EXPECT_EQ(state.applied, (std::set<std::string>{"team-1", "j-b"}));
  EXPECT_TRUE(state.rejected.empty());
}

TEST(TeamReplay, EveryRefusalHasItsMessage) {
  const std::string t2 = "2025-01-01T00:00:02Z";
  struct Case {
    std::string message;
    std::function<void(ReplayLog&)> build;  // adds the entry "x" to a founded team
  };
  const std::vector<Case> cases = {
      {"bad signature", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, RenameOp{"New"}).sig[5] ^= 1; }},
      {"only the first entry creates the team",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, CreateOp{"Again", "Ann"}); }},
      {"the invite is not valid for this team",
       [&](ReplayLog& r) {
         Grant g = r.grant(r.a, Role::member, "inv-c");
         g.team = "other";
         r.add(r.c, "x", t2, {"j-b"}, JoinOp{g, "Cy"});
       }},
      {"the invite is not valid for this team",
       [&](ReplayLog& r) {
         Grant g = r.grant(r.a, Role::member, "inv-c");
         g.role = Role::admin;  // no longer what was signed
         r.add(r.c, "x", t2, {"j-b"}, JoinOp{g, "Cy"});
       }},
      {"the invite was made by someone who is not an admin",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"j-b"}, JoinOp{r.grant(r.b, Role::member, "inv-c"), "Cy"}); }},
      {"the invite has expired",
       [&](ReplayLog& r) {
         r.add(r.c, "x", "2025-01-10T00:00:01Z", {"j-b"}, JoinOp{r.grant(r.a, Role::member, "inv-c"), "Cy"});
       }},
      {"the invite was already used",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"j-b"}, JoinOp{r.grant(r.a, Role::member, "inv-b"), "Cy"}); }},
      {"already a member",
       [&](ReplayLog& r) { r.add(r.b, "x", t2, {"j-b"}, JoinOp{r.grant(r.a, Role::member, "inv-2"), "Bob"}); }},
      {"a member needs a name",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"j-b"}, JoinOp{r.grant(r.a, Role::member, "inv-c"), " \t"}); }},
      {"only an admin can remove members", [&](ReplayLog& r) { r.add(r.b, "x", t2, {"j-b"}, RemoveOp{r.id(r.a)}); }},
      {"not a member", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, RemoveOp{r.id(r.c)}); }},
      {"the last admin can't be removed; make someone else an admin first",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, RemoveOp{r.id(r.a)}); }},
      {"only an admin can change roles",
       [&](ReplayLog& r) { r.add(r.b, "x", t2, {"j-b"}, SetRoleOp{r.id(r.b), Role::admin}); }},
      {"not a member", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, SetRoleOp{r.id(r.c), Role::admin}); }},
      {"the last admin can't be made a member; make someone else an admin first",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, SetRoleOp{r.id(r.a), Role::member}); }},
      {"only an admin can rename the team", [&](ReplayLog& r) { r.add(r.b, "x", t2, {"j-b"}, RenameOp{"Mine"}); }},
      {"a team needs a name", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, RenameOp{" \n"}); }},
      {"not a member", [&](ReplayLog& r) { r.add(r.c, "x", t2, {"j-b"}, LeaveOp{}); }},
      {"the last admin can't leave; make someone else an admin first",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"j-b"}, LeaveOp{}); }},
      {"signed by someone who was losing that right at the time",
       [&](ReplayLog& r) {
         // B is made an admin, then A removes B while B, not yet knowing, renames the team.
         r.add(r.a, "p", t2, {"j-b"}, SetRoleOp{r.id(r.b), Role::admin});
         r.add(r.a, "rm", "2025-01-01T00:00:04Z", {"p"}, RemoveOp{r.id(r.b)});
         r.add(r.b, "x", "2025-01-01T00:00:03Z", {"p"}, RenameOp{"Bob's"});
       }},
  };
  for (const Case& c : cases) {
    ReplayLog r;
    r.found();
    c.build(r);
    const TeamState state = apply_log(r.log);
    ASSERT_TRUE(state.rejected.count("x")) << c.message;
    EXPECT_EQ(state.rejected.at("x"), c.message);
    EXPECT_FALSE(state.applied.count("x"));
  }
  ReplayLog before_create;
  before_create.add(before_create.a, "x", "2025-01-01T00:00:00Z", {}, RenameOp{"Crew"});
  before_create.add(before_create.a, "y", "2025-01-01T00:00:01Z", {}, CreateOp{"Crew", "Ann"});
  const TeamState state = apply_log(before_create.log);
  EXPECT_EQ(state.rejected, (std::map<std::string, std::string>{{"x", "the team must be created first"},
                                                                  {"y", "only the first entry creates the team"}}));
}

TEST(TeamReplay, ConcurrentRemovalsAndDemotions) {
  // Two admins remove each other without seeing the other's entry: the earlier wins.
  ReplayLog mutual;
  mutual.found();
  mutual.add(mutual.a, "p", "2025-01-01T00:00:02Z", {"j-b"}, SetRoleOp{mutual.id(mutual.b), Role::admin});
  mutual.add(mutual.b, "rb", "2025-01-01T00:00:03Z", {"p"}, RemoveOp{mutual.id(mutual.a)});
  mutual.add(mutual.a, "ra", "2025-01-01T00:00:04Z", {"p"}, RemoveOp{mutual.id(mutual.b)});
  TeamState state = apply_log(mutual.log);
  EXPECT_TRUE(state.applied.count("rb"));
  EXPECT_EQ(state.rejected, (std::map<std::string, std::string>{
                                {"ra", "signed by someone who was losing that right at the time"}}));
  EXPECT_EQ(find_member(state, mutual.id(mutual.a)), nullptr);

  // A demotion stops the demoted admin's concurrent admin work, not a concurrent leave, and not
  // joins with grants made after it.
  ReplayLog demoted;
  demoted.found();
  demoted.add(demoted.a, "p", "2025-01-01T00:00:02Z", {"j-b"}, SetRoleOp{demoted.id(demoted.b), Role::admin});
  demoted.add(demoted.a, "d", "2025-01-01T00:00:05Z", {"p"}, SetRoleOp{demoted.id(demoted.b), Role::member});
  demoted.add(demoted.b, "n", "2025-01-01T00:00:03Z", {"p"}, RenameOp{"Bees"});
  demoted.add(demoted.c, "jc", "2025-01-01T00:00:04Z", {"p"},
              JoinOp{demoted.grant(demoted.b, Role::member, "inv-c"), "Cy"});
  state = apply_log(demoted.log);
  EXPECT_EQ(state.rejected, (std::map<std::string, std::string>{
                                {"n", "signed by someone who was losing that right at the time"},
                                {"jc", "the invite was made by someone who is not an admin"}}));
  EXPECT_EQ(state.name, " Crew ");
  demoted.add(demoted.b, "l", "2025-01-01T00:00:06Z", {"p"}, LeaveOp{});
  state = apply_log(demoted.log);
  EXPECT_TRUE(state.applied.count("l"));

  // A removed device joins again only after the removal; a join concurrent with it fails.
  ReplayLog rejoin;
  rejoin.found();
  rejoin.add(rejoin.a, "rm", "2025-01-01T00:00:02Z", {"j-b"}, RemoveOp{rejoin.id(rejoin.b)});
  rejoin.add(rejoin.b, "j2", "2025-01-01T00:00:03Z", {"j-b"}, JoinOp{rejoin.grant(rejoin.a, Role::member, "i2"), "B"});
  rejoin.add(rejoin.b, "j3", "2025-01-01T00:00:04Z", {"rm"}, JoinOp{rejoin.grant(rejoin.a, Role::admin, "i3"), "B2"});
  state = apply_log(rejoin.log);
  EXPECT_EQ(state.rejected.at("j2"), "signed by someone who was losing that right at the time");
  EXPECT_TRUE(state.applied.count("j3"));
  ASSERT_EQ(state.members.size(), 3u);
  EXPECT_EQ(find_member(state, rejoin.id(rejoin.b)), &state.members[2]);
  EXPECT_EQ(state.members[2].role, Role::admin);
  rejoin.add(rejoin.b, "l", "2025-01-01T00:00:05Z", {"j3"}, LeaveOp{});
  state = apply_log(rejoin.log);
  EXPECT_EQ(find_member(state, rejoin.id(rejoin.b)), nullptr);
  ASSERT_NE(find_member_record(state, rejoin.id(rejoin.b)), nullptr);
  EXPECT_EQ(find_member_record(state, rejoin.id(rejoin.b))->name, "B2");
  EXPECT_EQ(find_member_record(state, rejoin.id(rejoin.b))->removed_at, "2025-01-01T00:00:05Z");
}

TEST(TeamReplay, OrderCyclesAndInvitesAtEqualTimes) {
  ReplayLog r;
  r.found();
  // Two joins with one invite, ready together at one time: the smaller id wins.
  const Grant shared = r.grant(r.a, Role::member, "inv-x");
  r.add(r.d, "z-d", "2025-01-10T00:00:00Z", {"j-b", "nowhere"}, JoinOp{shared, "Di"});
  r.add(r.c, "y-c", "2025-01-10T00:00:00Z", {"j-b"}, JoinOp{shared, "Cy"});
  // Entries on a cycle, and those after them, are neither applied nor refused.
  r.add(r.a, "c1", "2025-01-01T00:00:05Z", {"c2"}, RenameOp{"One"});
  r.add(r.a, "c2", "2025-01-01T00:00:06Z", {"c1"}, RenameOp{"Two"});
  r.add(r.a, "self", "2025-01-01T00:00:07Z", {"self"}, RenameOp{"Three"});
  r.add(r.a, "after-cycle", "2025-01-01T00:00:08Z", {"c2", "j-b"}, RenameOp{"Four"});
  const TeamState state = apply_log(r.log);
  EXPECT_TRUE(state.applied.count("y-c"));  // at equal to the expiry still counts
  EXPECT_EQ(state.rejected, (std::map<std::string, std::string>{{"z-d", "the invite was already used"}}));
  for (const char* id : {"c1", "c2", "self", "after-cycle"}) {
    EXPECT_FALSE(state.applied.count(id) || state.rejected.count(id)) << id;
  }
}

// Two joins on one invite, the loser's signed a minute earlier: its maker's record of the join it
// took in (a set_role of the joiner after the join) makes the later one win; a record by another
// admin, one of someone else, or one that does not follow the join counts for nothing.
TEST(TeamReplay, TheJoinAnInvitesMakerConfirmedWinsItsInvite) {
  struct Case {
    std::string what;
    std::function<void(ReplayLog&)> record;  // Cy's join is "j-c", Di's earlier one "j-d"
    std::string winner;
  };
  const std::string later = "2025-01-02T00:00:00Z";
  const std::vector<Case> cases = {
      {"none", [](ReplayLog&) {}, "j-d"},
      {"the maker's", [&](ReplayLog& r) { r.add(r.a, "s", later, {"j-c"}, SetRoleOp{r.id(r.c), Role::member}); },
       "j-c"},
      {"another admin's",
       [&](ReplayLog& r) {
         r.add(r.a, "promote", later, {"j-b"}, SetRoleOp{r.id(r.b), Role::admin});
         r.add(r.b, "s", later, {"j-c", "promote"}, SetRoleOp{r.id(r.c), Role::member});
       },
       "j-d"},
      {"of another member", [&](ReplayLog& r) { r.add(r.a, "s", later, {"j-c"}, SetRoleOp{r.id(r.b), Role::member}); },
       "j-d"},
      {"not after the join", [&](ReplayLog& r) { r.add(r.a, "s", later, {"j-b"}, SetRoleOp{r.id(r.c), Role::member}); },
       "j-d"},
  };
  for (const Case& c : cases) {
    ReplayLog r;
    r.found();
    const Grant shared = r.grant(r.a, Role::member, "inv-x");
    r.add(r.c, "j-c", "2025-01-01T00:01:00Z", {"j-b"}, JoinOp{shared, "Cy"});
    r.add(r.d, "j-d", "2025-01-01T00:00:02Z", {"j-b"}, JoinOp{shared, "Di"});
    c.record(r);
    const TeamState state = apply_log(r.log);
    const std::string loser = c.winner == "j-c" ? "j-d" : "j-c";
    EXPECT_TRUE(state.applied.contains(c.winner)) << c.what;
    EXPECT_EQ(state.rejected.at(loser), "the invite was already used") << c.what;
  }
}

TEST(TeamReplay, ARememberedFoldStandsOnlyForTheSameLog) {
  ReplayLog r;
  r.found();
  r.add(r.a, "x", "2025-01-01T00:00:02Z", {"j-b"}, RenameOp{"New"});
  auto expect_first = [&](const TeamState& state) {
    EXPECT_EQ(state.name, "New");
    EXPECT_EQ(state.members.size(), 2u);
    EXPECT_EQ(state.applied, (std::set<std::string>{"team-1", "j-b", "x"}));
    EXPECT_TRUE(state.rejected.empty());
  };
  expect_first(apply_log(r.log));
  // One change to a log just folded, then the log as it was: each is folded as what it is.
  struct Change {
    std::function<void(Log&)> make;
    std::string rejected;  // the entry refused
    std::string message;
  };
  const std::vector<Change> changes = {
      {[](Log& l) { l.entries[2].sig[7] ^= 1; }, "x", "bad signature"},
      {[](Log& l) { l.entries[2].at = "2025-01-01T00:00:03Z"; }, "x", "bad signature"},
      {[&](Log& l) {
         std::get<JoinOp>(l.entries[1].op).grant.sig[3] ^= 1;
         sign_entry(l.entries[1], r.b);
       },
       "j-b", "the invite is not valid for this team"},
      {[](Log& l) { l.entries[1].by = l.entries[0].by; }, "j-b", "bad signature"},
  };
  for (const Change& c : changes) {
    Log changed = r.log;
    c.make(changed);
    const TeamState state = apply_log(changed);
    EXPECT_EQ(state.rejected.at(c.rejected), c.message) << c.message;
    expect_first(apply_log(r.log));
  }
}

TEST(TeamAppend, AppendsWhatTheReplayAcceptsAndRollsBackTheRest) {
  ReplayLog r;
  Log log = new_team_log(r.a, "  Crew \t", " Ann ");
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.team, log.entries[0].id);
  EXPECT_TRUE(log.entries[0].after.empty());
  EXPECT_EQ(log.entries[0].op, Op(CreateOp{"Crew", "Ann"}));
  EXPECT_TRUE(verify_entry(log.entries[0]));

  const Entry rename = append_entry(log, r.a, RenameOp{"Crew 2"});
  EXPECT_EQ(rename.after, std::vector<std::string>{log.team});
  EXPECT_EQ(log.entries.back(), rename);
  const Log before = log;
  EXPECT_EQ(error_of([&] { append_entry(log, r.b, RenameOp{"Mine"}); }), "only an admin can rename the team");
  EXPECT_EQ(log, before);
  // A change the replay never reaches (it follows a cycle) is refused with a message of its own.
  log.entries.push_back(Entry{log.team, "c1", "2025-01-01T00:00:00Z", member_id(r.a), {"c1"}, RenameOp{"x"}, {}});
  sign_entry(log.entries.back(), r.a);
  EXPECT_EQ(current_heads(log), std::vector<std::string>{rename.id});
  log.entries.push_back(Entry{log.team, "c2", "2025-01-01T00:00:00Z", member_id(r.a), {"c1"}, RenameOp{"y"}, {}});
  sign_entry(log.entries.back(), r.a);
  std::vector<std::string> heads{"c2", rename.id};
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(current_heads(log), heads);
  log.entries.back().after = {"c2"};  // now on a cycle of its own, and a head
  sign_entry(log.entries.back(), r.a);
  log.entries.push_back(Entry{log.team, "c3", "2025-01-01T00:00:00Z", member_id(r.a), {"c1"}, RenameOp{"z"}, {}});
  sign_entry(log.entries.back(), r.a);
  const Log unreachable = log;
  EXPECT_EQ(error_of([&] { append_entry(log, r.a, RenameOp{"Crew 3"}); }), "the team log did not accept this change");
  EXPECT_EQ(log, unreachable);
}

TEST(TeamAppend, HeadsAreSortedAndAnEmptyLogHasNone) {
  ReplayLog r;
  EXPECT_TRUE(current_heads(r.log).empty());
  r.found();
  r.add(r.a, "m", "2025-01-01T00:00:02Z", {"j-b"}, RenameOp{"A"});
  r.add(r.a, "B", "2025-01-01T00:00:03Z", {"j-b"}, RenameOp{"B"});
  r.add(r.a, "ab", "2025-01-01T00:00:04Z", {"j-b"}, RenameOp{"C"});
  EXPECT_EQ(current_heads(r.log), (std::vector<std::string>{"B", "ab", "m"}));
}

TEST(TeamAppend, MergesNewSignedEntriesOfTheTeamInCausalPlace) {
  ReplayLog source;
  source.found();
  source.add(source.a, "e1", "2025-01-01T00:00:02Z", {"j-b"}, RenameOp{"One"});
  source.add(source.a, "e2", "2025-01-01T00:00:03Z", {"e1"}, RenameOp{"Two"});
  source.add(source.a, "e3", "2025-01-01T00:00:04Z", {"e2"}, RenameOp{"Three"});
  Log mine{source.log.team, {source.log.entries[0]}};

  Entry foreign = source.log.entries[2];
  foreign.team = "other";
  sign_entry(foreign, source.a);
  Entry forged = source.log.entries[2];
  forged.id = "forged";
  Entry orphan = source.log.entries[2];
  orphan.id = "orphan";
  orphan.after = {"never-arrived"};
  sign_entry(orphan, source.a);
  // Out of order, repeated, mixed with what must be dropped.
  std::vector<Entry> received = {source.log.entries[4], source.log.entries[3], foreign,
                                 source.log.entries[0], forged,                orphan,
                                 source.log.entries[2], source.log.entries[1], source.log.entries[2]};
  EXPECT_EQ(check_member_log(mine, received), 4u);
  std::vector<std::string> ids;
  for (const Entry& e : mine.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"team-1", "j-b", "e1", "e2", "e3"}));
  EXPECT_EQ(apply_log(mine).name, "Three");
  EXPECT_EQ(check_member_log(mine, source.log.entries), 0u);
}

}  // namespace
}  // namespace qb::team
