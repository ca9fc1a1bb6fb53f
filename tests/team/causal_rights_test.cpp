// Rights attempts against real `qb` processes with data folders of their own, Ann listening:
// entries forged with the project's own signing code by a device that holds a key, passed on by
// a member in a sync of his. An expelled admin's removals dated and placed before his removal,
// a join on an invite past its expiry dated before it, a removed member's collection, names of
// any size; and what a removed device and two admins removing each other end up seeing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/text_limits.hpp"
#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/time.hpp"
#include "sync/device_key.hpp"
#include "team/append.hpp"
#include "team/invite.hpp"
#include "team/library_exchange.hpp"
#include "team/listening_team.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/wire.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using namespace listening_team;

class TeamCausalRights : public TeamHostile {
 protected:
  std::string invite_as(const std::string& role) const {
    auto invited = ann.run({"team", "invite", "--role", role, "--no-wait"});
    EXPECT_EQ(invited.status, 0) << invited.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(invited.out, m, std::regex("\n  (qb://team/[A-Za-z0-9_-]+)\n"))) << invited.out;
    return m.empty() ? std::string() : m[1].str();
  }
  void join_as(const HostileDevice& who, const std::string& name, const std::string& role) {
    auto joined = who.run({"team", "join", invite_as(role), "--as", name});
    ASSERT_EQ(joined.out, "✓ Joined Crew: 0 learning(s) received.\n") << joined.err;
  }
  Log log_of(const HostileDevice& d) const { return load_team(*d.teams(), team).log; }
  TeamState fold_of(const HostileDevice& d) const { return apply_log(log_of(d)); }
  static p2p::SecretKey key_of(const HostileDevice& d) { return sync::load_device_key_in(d.home()); }
  // An entry signed with `as`'s key, following `after`, dated `at`.
  Entry forged(const p2p::SecretKey& as, std::vector<std::string> after, Op op, std::string at) const {
    Entry e{team, uuid_v4(), std::move(at), member_id(as), std::move(after), std::move(op), {}};
    sign_entry(e, as);
    return e;
  }
  // Bob passes `entries` on to Ann in a sync of his, beside his own log.
  Reply bob_relays(const std::vector<Entry>& entries) {
    Request request = new_request(team);
    request.entries = log_of(bob).entries;
    request.entries.insert(request.entries.end(), entries.begin(), entries.end());
    return member_exchange(peers, ann.addr(), key_of(bob), request, Final{}).reply;
  }
  // Who is in, as a device's fold has it: "name role" for each active member.
  static std::set<std::string> in_team(const TeamState& state) {
    std::set<std::string> out;
    for (const Member& m : state.members)
      if (!m.removed_at) out.insert(m.name + (m.role == Role::admin ? " admin" : " member"));
    return out;
  }
};

// Ann removes Dee, an admin. Dee's device signs removals of Ann (who removed him) and of Cy (who
// did not), placed after only what he had seen before his removal and dated a second before it;
// Bob, who has not heard of the removal, passes them on. Dee's removal of Ann stands beside hers
// of him: both are out. His removal of Cy counts for nothing. Once the devices have talked, each
// sees the same team: Bob and Cy, Cy its admin.
TEST_F(TeamCausalRights, AnExpelledAdminsBackdatedRemovalsTakeOutOnlyTheAdminWhoRemovedHim) {
  HostileDevice cy("cy"), dee("dee");
  ASSERT_NO_FATAL_FAILURE(join_as(cy, "Cy", "admin"));
  ASSERT_NO_FATAL_FAILURE(join_as(dee, "Dee", "admin"));
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  const std::vector<std::string> dees_heads = current_heads(log_of(dee));
  ASSERT_EQ(ann.run({"team", "remove", "Dee"}).status, 0);
  const Entry removal = log_of(ann).entries.back();
  ASSERT_EQ(removal.op, Op(RemoveOp{dee.id()}));
  const std::string before_removal = rfc3339_z(*parse_time(removal.at) - std::chrono::seconds(1));
  const Entry out_ann = forged(key_of(dee), dees_heads, RemoveOp{ann.id()}, before_removal);
  const Entry out_cy = forged(key_of(dee), dees_heads, RemoveOp{cy.id()}, before_removal);
  with_team_lock(*dee.teams(), team, [&](TeamFile& f) { f.log.entries.insert(f.log.entries.end(), {out_ann, out_cy}); });

  const Reply reply = bob_relays({out_ann, out_cy});
  EXPECT_EQ(reply.error, "this device is no longer in the team");
  const TeamState on_ann = fold_of(ann);
  EXPECT_EQ(in_team(on_ann), (std::set<std::string>{"Bob member", "Cy admin"}));
  EXPECT_TRUE(on_ann.applied.contains(out_ann.id) && on_ann.applied.contains(removal.id));
  EXPECT_FALSE(on_ann.applied.contains(out_cy.id));

  // Bob syncs with Ann and is shown what he lacks. Dee, who holds his own removals of Ann and Cy
  // (in his view they are out), syncs with Bob and is refused with what put him out. Cy syncs
  // with Ann and Bob, and learns it all.
  auto bobs = bob.run({"team", "sync"});
  EXPECT_EQ(bobs.out, "✗ " + ann.id() + " (Crew): this device is no longer in the team\n") << bobs.err;
  auto dees = dee.run({"team", "sync"});
  EXPECT_EQ(dees.out, "✗ Bob (Crew): you are not a member of this team\n") << dees.err;
  auto cys = cy.run({"team", "sync"});
  EXPECT_EQ(cys.out, "✗ " + ann.id() + " (Crew): this device is no longer in the team\n✓ Bob (Crew): 0 received, 0 sent\n")
      << cys.err;
  for (const HostileDevice* d : {&bob, &cy, &dee}) EXPECT_EQ(in_team(fold_of(*d)), in_team(on_ann)) << d->name();
  EXPECT_EQ(bob_listen.stop(), 0);
}


// An invite of Ann's that expired a minute ago, made with her key, and Eve's join on it dated two
// minutes ago: passed on by Bob, no admin lets it in, so Ann keeps none of it; sent by Eve, it is
// refused; and `qb team join` refuses the link. The same for an invite that would make her an
// admin.
TEST_F(TeamCausalRights, AJoinOnAnExpiredInviteDatedBeforeItsExpiryLetsNoOneIn) {
  HostileDevice eve("eve");
  for (const Role role : {Role::member, Role::admin}) {
    const Log before = log_of(ann);
    const Grant grant = sign_grant(key_of(ann), team, role, rfc3339_z(now() - std::chrono::minutes(1)));
    const Entry join =
        forged(key_of(eve), current_heads(log_of(bob)), JoinOp{grant, "Eve"}, rfc3339_z(now() - std::chrono::minutes(2)));
    const Reply reply = bob_relays({join});
    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    for (const Entry& e : reply.entries) EXPECT_NE(e.id, join.id);
    EXPECT_EQ(log_of(ann), before) << word(role);
    EXPECT_FALSE(find_member(fold_of(ann), eve.id())) << word(role);

    Request own = new_request(team);
    own.entries = log_of(bob).entries;
    own.entries.push_back(join);
    std::string text;
    write_request(text, own);
    EXPECT_EQ(stranger_asks(peers, ann.addr(), text, key_of(eve)), "the invite has expired") << word(role);
    EXPECT_EQ(log_of(ann), before) << word(role);

    const std::string link = invite_link(Link{team, "Crew", grant, {ann.addr()}});
    EXPECT_EQ(eve.run({"team", "join", link, "--as", "Eve"}).err, "Error: this invite has expired; ask an admin for a new one\n");
  }
  bob_syncs();
  EXPECT_FALSE(find_member(fold_of(bob), eve.id()));
}

// Dee, a member, shares a collection and is removed. Versions she signs afterwards, of her
// collection and of a new one, passed on by Bob at the end of a library exchange, are not taken
// in: a version names nothing of the log it saw, so her removal wins over it.
TEST_F(TeamCausalRights, ARemovedMembersCollectionPassedOnByAMemberIsNotTakenIn) {
  HostileDevice dee("dee");
  ASSERT_NO_FATAL_FAILURE(join_as(dee, "Dee", "member"));
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  const fs::path notes = dee.home() / "user" / "notes";
  testing::write_file(notes / "a.md", "Dee's notes\n");
  ASSERT_EQ(dee.run({"library", "add", notes.string()}).status, 0);
  auto synced = dee.run({"team", "sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  auto held = [&](const std::string& collection) {
    library::Library lib = open_team_library(*ann.teams());
    return library::stored_manifest(lib, collection);
  };
  const std::optional<library::Manifest> dees = held("notes");
  ASSERT_TRUE(dees && dees->by == dee.id());
  ASSERT_EQ(ann.run({"team", "remove", "Dee"}).status, 0);

  auto signed_by_dee = [&](library::Manifest m) {
    m.created_at = library::manifest_time_now();
    m.files = {{"a.md", std::string(64, 'd'), 5, false}};
    m.sig = p2p::signature_text(key_of(dee), library::manifest_bytes_to_sign(m));
    return m;
  };
  library::Manifest fresh = *dees;
  fresh.collection = "fresh";
  Request request = new_request(team);
  request.kind = RequestKind::library;
  Final final;
  final.collections = {signed_by_dee(*dees), signed_by_dee(fresh)};
  const Exchanged exchanged = member_exchange(peers, ann.addr(), key_of(bob), request, final);
  EXPECT_TRUE(exchanged.reply.ok) << exchanged.reply.error.value_or("");
  EXPECT_TRUE(exchanged.ended);
  EXPECT_EQ(held("notes"), dees);
  EXPECT_EQ(held("fresh"), std::nullopt);
  EXPECT_EQ(bob_listen.stop(), 0);
}

// A join whose member name is 20 MiB, on a valid invite, passed on by Bob; a new member's own
// first sync with a name one character beyond the limit; and the same names typed on the command
// line. Each is refused where it arrives, and nothing of them is stored.
TEST_F(TeamCausalRights, NamesBeyondTheLimitAreRefusedWhereverTheyComeFrom) {
  HostileDevice eve("eve");
  const size_t size_before = team_file().size();
  const Log before = log_of(ann);
  const Grant grant = sign_grant(key_of(ann), team, Role::member, rfc3339_z(now() + std::chrono::hours(1)));
  const Entry huge = forged(key_of(eve), current_heads(before), JoinOp{grant, std::string(20 << 20, 'e')}, now_rfc3339());
  const long base = listen->peak_kib();
  EXPECT_TRUE(bob_relays({huge}).ok);
  std::cout << "listener peak memory grew by " << listen->peak_kib() - base << " KiB for a 20 MiB name\n";
  EXPECT_EQ(log_of(ann), before);
  EXPECT_LT(team_file().size(), size_before + 1024);  // Bob's sync is recorded

  const std::string too_long(core::kMemberNameLimit.max_chars + 1, 'e');
  Request own = new_request(team);
  own.entries = before.entries;
  own.entries.push_back(forged(key_of(eve), current_heads(before), JoinOp{grant, too_long}, now_rfc3339()));
  std::string text;
  write_request(text, own);
  EXPECT_EQ(stranger_asks(peers, ann.addr(), text, key_of(eve)), "you are not a member of this team");
  EXPECT_EQ(log_of(ann), before);

  EXPECT_EQ(eve.run({"team", "join", invite(), "--as", too_long}).err,
            fmt::format("Error: too long: a member name of {} characters (at most {})\n", too_long.size(),
                        core::kMemberNameLimit.max_chars));
  EXPECT_FALSE(fs::exists(eve.home() / "teams" / (team + ".json")));
  const std::string team_name(core::kTeamNameLimit.max_chars + 1, 't');
  EXPECT_EQ(eve.run({"team", "create", team_name, "--as", "Eve"}).err,
            fmt::format("Error: too long: a team name of {} characters (at most {})\n", team_name.size(),
                        core::kTeamNameLimit.max_chars));
  bob_syncs();
  EXPECT_EQ(log_of(bob).entries.size(), before.entries.size());
}

// Dee is removed while away. Her device still shows her in the team; her next sync is refused by
// each teammate with her removal, which her device checks against its log and keeps: she sees
// herself out, and a new invite lets her in again.
TEST_F(TeamCausalRights, ARemovedDeviceHearsItsRemovalAndJoinsAgain) {
  HostileDevice dee("dee");
  ASSERT_NO_FATAL_FAILURE(join_as(dee, "Dee", "member"));
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  ASSERT_EQ(ann.run({"team", "remove", "Dee"}).status, 0);
  EXPECT_TRUE(dee.run({"team", "list"}).out.starts_with("Crew (member)  " + team + "\n"));

  auto synced = dee.run({"team", "sync"});
  EXPECT_EQ(synced.out, "✗ Ann (Crew): you are not a member of this team\n✗ Bob (Crew): you are not a member of this team\n")
      << synced.err;
  EXPECT_EQ(synced.status, 1);
  const std::string refused = "last sync failed: you are not a member of this team";
  EXPECT_EQ(dee.run({"team", "list"}).out, "Crew (you left or were removed)  " + team + "\n  Ann                  admin   " +
                                               refused + "\n  Bob                  member  " + refused + "\n");
  EXPECT_FALSE(find_member(fold_of(bob), dee.id()));  // Bob, who had not heard, kept her removal

  ASSERT_NO_FATAL_FAILURE(join(dee, "Dee"));
  for (const HostileDevice* d : {&ann, &dee}) EXPECT_TRUE(find_member(fold_of(*d), dee.id())) << d->name();
  EXPECT_EQ(bob_listen.stop(), 0);
}

// Ann and Cy, both admins, remove each other, neither having seen the other's removal; each then
// syncs with Bob, the one teammate left in its view. Whoever Bob has heard of as out is refused
// with what put it out, and its own removal of the other is kept beside: on every device both
// are out, and none sees itself as the team's only admin.
TEST_F(TeamCausalRights, TwoAdminsRemovingEachOtherAreBothOutOnEveryDevice) {
  HostileDevice cy("cy");
  ASSERT_NO_FATAL_FAILURE(join_as(cy, "Cy", "admin"));
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  ASSERT_EQ(ann.run({"team", "remove", "Cy"}).status, 0);
  ASSERT_EQ(cy.run({"team", "remove", "Ann"}).status, 0);

  EXPECT_EQ(cy.run({"team", "sync"}).out, "✓ Bob (Crew): 0 received, 0 sent\n");  // Bob hears of Ann's removal
  EXPECT_EQ(ann.run({"team", "sync"}).out, "✗ Bob (Crew): you are not a member of this team\n");
  EXPECT_EQ(cy.run({"team", "sync"}).out, "✗ Bob (Crew): you are not a member of this team\n");
  for (const HostileDevice* d : {&ann, &bob, &cy}) EXPECT_EQ(in_team(fold_of(*d)), std::set<std::string>{"Bob member"}) << d->name();
  for (const HostileDevice* d : {&ann, &cy})
    EXPECT_TRUE(d->run({"team", "list"}).out.starts_with("Crew (you left or were removed)  " + team + "\n")) << d->name();
  EXPECT_EQ(bob_listen.stop(), 0);
}

// Eve joins through Ann, who then goes offline. Bob, listening, has not heard of Eve; her log,
// some hundred entries, is far larger than a join request. Her sync reaches him: her entries show
// that Ann let her in, Bob keeps them, and serves her as a member.
TEST_F(TeamCausalRights, AMemberWhoJoinedWhileTheInviterWentOfflineReachesTheOthers) {
  with_team_lock(*ann.teams(), team, [&](TeamFile& f) {
    for (int k = 0; k < 100; ++k) append_entry(f.log, key_of(ann), RenameOp{fmt::format("Crew {}", k)});
    append_entry(f.log, key_of(ann), RenameOp{"Crew"});
  });
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  bob_syncs();
  HostileDevice eve("eve");
  ASSERT_NO_FATAL_FAILURE(join(eve, "Eve"));
  EXPECT_FALSE(find_member(fold_of(bob), eve.id()));
  std::string request;
  Request sync = new_request(team);
  sync.entries = log_of(eve).entries;
  write_request(request, sync);
  EXPECT_GT(request.size(), 16u << 10);
  ASSERT_EQ(listen->stop(), 0);
  listen.reset();

  auto synced = eve.run({"team", "sync"});
  EXPECT_TRUE(synced.out.starts_with("✗ Ann (Crew): could not reach the teammate")) << synced.out;
  EXPECT_TRUE(synced.out.ends_with("\n✓ Bob (Crew): 0 received, 0 sent\n")) << synced.out << synced.err;
  const Member* on_bob = find_member(fold_of(bob), eve.id());
  ASSERT_NE(on_bob, nullptr);
  EXPECT_EQ(on_bob->name, "Eve");
  EXPECT_EQ(bob_listen.stop(), 0);
}

}  // namespace
}  // namespace qb::team
