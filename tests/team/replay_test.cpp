#include "team/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/text_limits.hpp"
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
  p2p::SecretKey a = replay_key(1), b = replay_key(2), c = replay_key(3), d = replay_key(4), e = replay_key(5);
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
  // `joiner` joins on an invite of `maker` ("j-{name}", after `after`), and `admitter` lets it in
  // ("a-{name}").
  void join(const p2p::SecretKey& joiner, const std::string& name, std::vector<std::string> after,
            const p2p::SecretKey& maker, const p2p::SecretKey& admitter, Role role = Role::member) {
    add(joiner, "j-" + name, "2025-01-01T00:00:01Z", std::move(after),
        JoinOp{grant(maker, role, "inv-" + name), " " + name + " "});
    add(admitter, "a-" + name, "2025-01-01T00:00:02Z", {"j-" + name}, SetRoleOp{member_id(joiner), role});
  }
  // A founds the team; B joins as a member ("j-b", let in by A at "a-b").
  void found() {
    add(a, "team-1", "2025-01-01T00:00:00Z", {}, CreateOp{" Crew ", "Ann"});
    join(b, "b", {"team-1"}, a, a);
  }
  // A founds the team; B and C join, B made an admin ("p"), C a member ("a-c", after "p").
  void found_with_two_admins() {
    found();
    add(a, "p", "2025-01-01T00:00:03Z", {"a-b"}, SetRoleOp{id(b), Role::admin});
    join(c, "c", {"p"}, a, a);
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
  EXPECT_EQ(state.members[1], (Member{r.id(r.b), "b", "2025-01-01T00:00:01Z", std::nullopt, Role::member}));
  EXPECT_EQ(state.applied, (std::set<std::string>{"team-1", "j-b", "a-b"}));
  EXPECT_TRUE(state.rejected.empty());
  EXPECT_TRUE(state.pending.empty());
}

TEST(TeamReplay, EveryRefusalHasItsMessage) {
  const std::string t2 = "2025-01-01T00:00:03Z";
  struct Case {
    std::string message;
    std::function<void(ReplayLog&)> build;  // adds the entry "x" to a founded team
  };
  const std::vector<Case> cases = {
      {"bad signature", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, RenameOp{"New"}).sig[5] ^= 1; }},
      {"only the first entry creates the team",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, CreateOp{"Again", "Ann"}); }},
      {"the invite is not valid for this team",
       [&](ReplayLog& r) {
         Grant g = r.grant(r.a, Role::member, "inv-c");
         g.team = "other";
         r.add(r.c, "x", t2, {"a-b"}, JoinOp{g, "Cy"});
       }},
      {"the invite is not valid for this team",
       [&](ReplayLog& r) {
         Grant g = r.grant(r.a, Role::member, "inv-c");
         g.role = Role::admin;  // no longer what was signed
         r.add(r.c, "x", t2, {"a-b"}, JoinOp{g, "Cy"});
       }},
      {"the invite was made by someone who is not an admin",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"a-b"}, JoinOp{r.grant(r.b, Role::member, "inv-c"), "Cy"}); }},
      {"the invite was already used",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"a-b"}, JoinOp{r.grant(r.a, Role::member, "inv-b"), "Cy"}); }},
      {"already a member",
       [&](ReplayLog& r) { r.add(r.b, "x", t2, {"a-b"}, JoinOp{r.grant(r.a, Role::member, "inv-2"), "Bob"}); }},
      {"a member needs a name",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"a-b"}, JoinOp{r.grant(r.a, Role::member, "inv-c"), " \t"}); }},
      {"no admin has let this member in",
       [&](ReplayLog& r) { r.add(r.c, "x", t2, {"a-b"}, JoinOp{r.grant(r.a, Role::member, "inv-c"), "Cy"}); }},
      {"only an admin can remove members", [&](ReplayLog& r) { r.add(r.b, "x", t2, {"a-b"}, RemoveOp{r.id(r.a)}); }},
      {"not a member", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, RemoveOp{r.id(r.c)}); }},
      {"the last admin can't be removed; make someone else an admin first",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, RemoveOp{r.id(r.a)}); }},
      {"only an admin can change roles",
       [&](ReplayLog& r) { r.add(r.b, "x", t2, {"a-b"}, SetRoleOp{r.id(r.b), Role::admin}); }},
      {"not a member", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, SetRoleOp{r.id(r.c), Role::admin}); }},
      {"the last admin can't be made a member; make someone else an admin first",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, SetRoleOp{r.id(r.a), Role::member}); }},
      {"only an admin can rename the team", [&](ReplayLog& r) { r.add(r.b, "x", t2, {"a-b"}, RenameOp{"Mine"}); }},
      {"a team needs a name", [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, RenameOp{" \n"}); }},
      {"not a member", [&](ReplayLog& r) { r.add(r.c, "x", t2, {"a-b"}, LeaveOp{}); }},
      {"the last admin can't leave; make someone else an admin first",
       [&](ReplayLog& r) { r.add(r.a, "x", t2, {"a-b"}, LeaveOp{}); }},
      {"signed by someone who was losing that right at the time",
       [&](ReplayLog& r) {
         // B is made an admin, then A removes B while B, not yet knowing, renames the team.
         r.add(r.a, "p", t2, {"a-b"}, SetRoleOp{r.id(r.b), Role::admin});
         r.add(r.a, "rm", "2025-01-01T00:00:04Z", {"p"}, RemoveOp{r.id(r.b)});
         r.add(r.b, "x", "2025-01-01T00:00:05Z", {"p"}, RenameOp{"Bob's"});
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
    EXPECT_EQ(state.pending.count("x"), c.message == kNotLetIn ? 1u : 0u) << c.message;
  }
  ReplayLog before_create;
  before_create.add(before_create.a, "x", "2025-01-01T00:00:00Z", {}, RenameOp{"Crew"});
  before_create.add(before_create.a, "y", "2025-01-01T00:00:01Z", {}, CreateOp{"Crew", "Ann"});
  const TeamState state = apply_log(before_create.log);
  EXPECT_EQ(state.rejected, (std::map<std::string, std::string>{{"x", "the team must be created first"},
                                                                  {"y", "only the first entry creates the team"}}));
}

// A join is a member only once an admin's entry setting its role follows it. Until then its
// signer can do nothing, and a plain member's or a removed admin's entry lets no one in.
TEST(TeamReplay, AJoinIsAMemberOnceAnAdminLetsItIn) {
  const std::string at = "2025-01-01T00:00:09Z";
  ReplayLog r;
  r.found_with_two_admins();
  r.add(r.d, "j-d", at, {"a-c"}, JoinOp{r.grant(r.a, Role::admin, "inv-d"), "Dee"});
  r.add(r.d, "early", at, {"j-d"}, RenameOp{"Dee's"});  // before anyone let her in
  r.add(r.c, "by-member", at, {"j-d"}, SetRoleOp{r.id(r.d), Role::admin});
  TeamState state = apply_log(r.log);
  EXPECT_EQ(state.pending, std::set<std::string>{"j-d"});
  EXPECT_EQ(state.rejected.at("j-d"), kNotLetIn);
  EXPECT_EQ(state.rejected.at("early"), "only an admin can rename the team");  // not one yet
  EXPECT_EQ(state.rejected.at("by-member"), "only an admin can change roles");
  EXPECT_EQ(find_member(state, r.id(r.d)), nullptr);

  // B, an admin but not the invite's maker, lets her in, as the role her invite gave: from then
  // on she is an admin and her entries that follow count.
  r.add(r.b, "let-in", at, {"j-d"}, SetRoleOp{r.id(r.d), Role::admin});
  r.add(r.d, "later", at, {"let-in"}, RenameOp{"Dee's"});
  state = apply_log(r.log);
  EXPECT_TRUE(state.pending.empty());
  EXPECT_TRUE(state.applied.contains("j-d") && state.applied.contains("let-in") && state.applied.contains("later"));
  ASSERT_NE(find_member(state, r.id(r.d)), nullptr);
  EXPECT_EQ(find_member(state, r.id(r.d))->role, Role::admin);
  EXPECT_EQ(state.name, "Dee's");

  // A letting-in by an admin whom another admin was removing meanwhile lets no one in.
  ReplayLog removed;
  removed.found_with_two_admins();
  removed.add(removed.d, "j-d", at, {"a-c"}, JoinOp{removed.grant(removed.a, Role::member, "inv-d"), "Dee"});
  removed.add(removed.a, "rm-b", at, {"a-c"}, RemoveOp{removed.id(removed.b)});
  removed.add(removed.b, "let-in", at, {"j-d"}, SetRoleOp{removed.id(removed.d), Role::member});
  state = apply_log(removed.log);
  EXPECT_EQ(state.rejected.at("let-in"), "signed by someone who was losing that right at the time");
  EXPECT_EQ(state.pending, std::set<std::string>{"j-d"});
}

TEST(TeamReplay, ConcurrentRemovalsAndDemotions) {
  const std::string at = "2025-01-01T00:00:09Z";
  // Two admins remove each other without seeing the other's entry: both are out, whatever the
  // times and ids, and a plain member stays.
  ReplayLog mutual;
  mutual.found_with_two_admins();
  mutual.add(mutual.b, "rb", at, {"a-c"}, RemoveOp{mutual.id(mutual.a)});
  mutual.add(mutual.a, "ra", at, {"a-c"}, RemoveOp{mutual.id(mutual.b)});
  TeamState state = apply_log(mutual.log);
  EXPECT_TRUE(state.applied.contains("rb") && state.applied.contains("ra"));
  EXPECT_EQ(find_member(state, mutual.id(mutual.a)), nullptr);
  EXPECT_EQ(find_member(state, mutual.id(mutual.b)), nullptr);
  EXPECT_NE(find_member(state, mutual.id(mutual.c)), nullptr);
  EXPECT_TRUE(admin_ids(state).empty());

  // A removes B. B, out, signs removals of A and of C that claim to follow only what came before
  // his removal, dated earlier: his removal of A stands beside A's of him (they void each other),
  // his removal of C does not, and neither does anything else A did meanwhile survive it.
  ReplayLog expelled;
  expelled.found_with_two_admins();
  expelled.add(expelled.a, "rm-b", "2025-01-01T00:00:10Z", {"a-c"}, RemoveOp{expelled.id(expelled.b)});
  expelled.add(expelled.a, "name", "2025-01-01T00:00:11Z", {"rm-b"}, RenameOp{"Ann's"});
  expelled.add(expelled.b, "rm-a", "2025-01-01T00:00:09Z", {"a-c"}, RemoveOp{expelled.id(expelled.a)});
  expelled.add(expelled.b, "rm-c", "2025-01-01T00:00:09Z", {"a-c"}, RemoveOp{expelled.id(expelled.c)});
  state = apply_log(expelled.log);
  EXPECT_TRUE(state.applied.contains("rm-b") && state.applied.contains("rm-a"));
  EXPECT_EQ(state.rejected.at("rm-c"), "signed by someone who was losing that right at the time");
  EXPECT_EQ(state.rejected.at("name"), "signed by someone who was losing that right at the time");
  EXPECT_EQ(find_member(state, expelled.id(expelled.a)), nullptr);
  EXPECT_EQ(find_member(state, expelled.id(expelled.b)), nullptr);
  EXPECT_NE(find_member(state, expelled.id(expelled.c)), nullptr);

  // A demotion stops the demoted admin's concurrent admin work and the joins on its invites,
  // not a concurrent leave.
  ReplayLog demoted;
  demoted.found_with_two_admins();
  demoted.add(demoted.a, "d", at, {"a-c"}, SetRoleOp{demoted.id(demoted.b), Role::member});
  demoted.add(demoted.b, "n", at, {"a-c"}, RenameOp{"Bees"});
  demoted.add(demoted.d, "jd", at, {"a-c"}, JoinOp{demoted.grant(demoted.b, Role::member, "inv-d"), "Dee"});
  state = apply_log(demoted.log);
  EXPECT_EQ(state.rejected.at("n"), "signed by someone who was losing that right at the time");
  EXPECT_EQ(state.rejected.at("jd"), "the invite was made by someone who is not an admin");
  EXPECT_EQ(state.name, " Crew ");
  demoted.add(demoted.b, "l", at, {"a-c"}, LeaveOp{});
  state = apply_log(demoted.log);
  EXPECT_TRUE(state.applied.contains("l"));

  // A removed device joins again only after the removal; a join concurrent with it fails.
  ReplayLog rejoin;
  rejoin.found();
  rejoin.add(rejoin.a, "rm", at, {"a-b"}, RemoveOp{rejoin.id(rejoin.b)});
  rejoin.add(rejoin.b, "j2", at, {"a-b"}, JoinOp{rejoin.grant(rejoin.a, Role::member, "i2"), "B"});
  rejoin.add(rejoin.b, "j3", at, {"rm"}, JoinOp{rejoin.grant(rejoin.a, Role::admin, "i3"), "B2"});
  rejoin.add(rejoin.a, "a3", at, {"j3"}, SetRoleOp{rejoin.id(rejoin.b), Role::admin});
  state = apply_log(rejoin.log);
  EXPECT_EQ(state.rejected.at("j2"), "signed by someone who was losing that right at the time");
  EXPECT_TRUE(state.applied.contains("j3"));
  ASSERT_EQ(state.members.size(), 3u);
  EXPECT_EQ(find_member(state, rejoin.id(rejoin.b)), &state.members[2]);
  EXPECT_EQ(state.members[2].role, Role::admin);
  rejoin.add(rejoin.b, "l", "2025-01-01T00:00:10Z", {"a3"}, LeaveOp{});
  state = apply_log(rejoin.log);
  EXPECT_EQ(find_member(state, rejoin.id(rejoin.b)), nullptr);
  ASSERT_NE(find_member_record(state, rejoin.id(rejoin.b)), nullptr);
  EXPECT_EQ(find_member_record(state, rejoin.id(rejoin.b))->name, "B2");
  EXPECT_EQ(find_member_record(state, rejoin.id(rejoin.b))->removed_at, "2025-01-01T00:00:10Z");
}

// Joins that compete for one invite, each let in: the one the invite's maker let in keeps it,
// then the one with the smaller id. A join let in after another's admission was seen is refused.
TEST(TeamReplay, OfJoinsOnOneInviteTheMakersAdmissionThenTheSmallerIdWins) {
  const std::string at = "2025-01-01T00:00:09Z";
  struct Case {
    std::string what;
    bool b_lets_in_y, a_lets_in_z;  // who lets in Ed's "y-e" and Di's "z-d": A, the maker, or B
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"each let in by the maker", false, true, "y-e"},
      {"the larger id let in by the maker", true, true, "z-d"},
      {"the smaller id let in by the maker", false, false, "y-e"},
  };
  for (const Case& c : cases) {
    ReplayLog r;
    r.found_with_two_admins();
    const Grant shared = r.grant(r.a, Role::member, "inv-x");
    r.add(r.d, "z-d", at, {"a-c"}, JoinOp{shared, "Di"});
    r.add(r.e, "y-e", at, {"a-c"}, JoinOp{shared, "Ed"});
    r.add(c.b_lets_in_y ? r.b : r.a, "let-y", at, {"y-e"}, SetRoleOp{r.id(r.e), Role::member});
    r.add(c.a_lets_in_z ? r.a : r.b, "let-z", at, {"z-d"}, SetRoleOp{r.id(r.d), Role::member});
    const TeamState state = apply_log(r.log);
    const std::string loser = c.winner == "y-e" ? "z-d" : "y-e";
    const std::string loser_let = c.winner == "y-e" ? "let-z" : "let-y";
    EXPECT_TRUE(state.applied.contains(c.winner)) << c.what;
    EXPECT_EQ(state.rejected.at(loser_let), "the invite was already used") << c.what;
    EXPECT_EQ(state.rejected.at(loser), kNotLetIn) << c.what;
  }
  // Let in after the first admission was seen: refused outright.
  ReplayLog seen;
  seen.found();
  const Grant shared = seen.grant(seen.a, Role::member, "inv-x");
  seen.add(seen.c, "j-c", at, {"a-b"}, JoinOp{shared, "Cy"});
  seen.add(seen.d, "j-d", at, {"a-b"}, JoinOp{shared, "Di"});
  seen.add(seen.a, "let-c", at, {"j-c"}, SetRoleOp{seen.id(seen.c), Role::member});
  seen.add(seen.a, "let-d", at, {"j-d", "let-c"}, SetRoleOp{seen.id(seen.d), Role::member});
  const TeamState state = apply_log(seen.log);
  EXPECT_TRUE(state.applied.contains("let-c"));
  EXPECT_EQ(state.rejected.at("let-d"), "the invite was already used");
}

TEST(TeamReplay, EntriesOnACycleAreNeitherAppliedNorRefused) {
  ReplayLog r;
  r.found();
  r.add(r.a, "c1", "2025-01-01T00:00:05Z", {"c2"}, RenameOp{"One"});
  r.add(r.a, "c2", "2025-01-01T00:00:06Z", {"c1"}, RenameOp{"Two"});
  r.add(r.a, "self", "2025-01-01T00:00:07Z", {"self"}, RenameOp{"Three"});
  r.add(r.a, "after-cycle", "2025-01-01T00:00:08Z", {"c2", "a-b"}, RenameOp{"Four"});
  r.add(r.a, "dangling", "2025-01-01T00:00:08Z", {"a-b", "nowhere", "a-b"}, RenameOp{"Five"});
  const TeamState state = apply_log(r.log);
  for (const char* id : {"c1", "c2", "self", "after-cycle"}) {
    EXPECT_FALSE(state.applied.count(id) || state.rejected.count(id)) << id;
  }
  EXPECT_TRUE(state.applied.contains("dangling"));  // an id that names no entry is passed over
  EXPECT_EQ(state.name, "Five");
}

TEST(TeamReplay, ARememberedFoldStandsOnlyForTheSameLog) {
  ReplayLog r;
  r.found();
  r.add(r.a, "x", "2025-01-01T00:00:03Z", {"a-b"}, RenameOp{"New"});
  auto expect_first = [&](const TeamState& state) {
    EXPECT_EQ(state.name, "New");
    EXPECT_EQ(state.members.size(), 2u);
    EXPECT_EQ(state.applied, (std::set<std::string>{"team-1", "j-b", "a-b", "x"}));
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
      {[](Log& l) { l.entries[3].sig[7] ^= 1; }, "x", "bad signature"},
      {[](Log& l) { l.entries[3].at = "2025-01-01T00:00:04Z"; }, "x", "bad signature"},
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
  r.add(r.a, "m", "2025-01-01T00:00:02Z", {"a-b"}, RenameOp{"A"});
  r.add(r.a, "B", "2025-01-01T00:00:03Z", {"a-b"}, RenameOp{"B"});
  r.add(r.a, "ab", "2025-01-01T00:00:04Z", {"a-b"}, RenameOp{"C"});
  EXPECT_EQ(current_heads(r.log), (std::vector<std::string>{"B", "ab", "m"}));
}

TEST(TeamAppend, MergesNewSignedEntriesOfTheTeamInCausalPlace) {
  ReplayLog source;
  source.found();
  source.add(source.a, "e1", "2025-01-01T00:00:03Z", {"a-b"}, RenameOp{"One"});
  source.add(source.a, "e2", "2025-01-01T00:00:04Z", {"e1"}, RenameOp{"Two"});
  source.add(source.a, "e3", "2025-01-01T00:00:05Z", {"e2"}, RenameOp{"Three"});
  const std::vector<Entry>& all = source.log.entries;  // team-1, j-b, a-b, e1, e2, e3
  Log mine{source.log.team, {all[0]}};

  Entry foreign = all[3];
  foreign.team = "other";
  sign_entry(foreign, source.a);
  Entry forged = all[3];
  forged.id = "forged";
  Entry orphan = all[3];
  orphan.id = "orphan";
  orphan.after = {"never-arrived"};
  sign_entry(orphan, source.a);
  // Beyond what this system writes, though signed: a name one character too long, a predecessor
  // named twice.
  Entry too_long = all[3];
  too_long.id = "too-long";
  too_long.op = RenameOp{std::string(core::kTeamNameLimit.max_chars + 1, 'n')};
  sign_entry(too_long, source.a);
  Entry twice = all[3];
  twice.id = "twice";
  twice.after = {"a-b", "a-b"};
  sign_entry(twice, source.a);
  // Out of order, repeated, mixed with what must be dropped.
  std::vector<Entry> received = {all[5], all[4], foreign, all[0], forged, orphan,  too_long,
                                 all[3], all[1], all[2],  all[3], twice};
  EXPECT_EQ(check_member_log(mine, received), 5u);
  std::vector<std::string> ids;
  for (const Entry& e : mine.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"team-1", "j-b", "a-b", "e1", "e2", "e3"}));
  EXPECT_EQ(apply_log(mine).name, "Three");
  EXPECT_EQ(check_member_log(mine, source.log.entries), 0u);
}

}  // namespace
}  // namespace qb::team
