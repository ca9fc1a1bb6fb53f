// `qb team` and `qb library` run by three `qb` processes with data folders of their own, reaching
// each other on loopback (relays off, a fixed port each): invites, joins, syncs, the membership
// commands, `listen`, the team-screen commands by name and what bad input leaves behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "sync/sync_testing.hpp"
#include "team/backup_file.hpp"
#include "team/invite.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::cli::commands {
namespace {

using qb::sync::testing::Background;
using qb::sync::testing::Device;
using nlohmann::json;
namespace fs = std::filesystem;

// A device whose git knows no user name, so names come from --as or USER.
struct TeamDevice : Device {
  explicit TeamDevice(const std::string& name) : Device(name) {}
  // Starts one `qb` process and waits for it, with USER set to the device's name. Steps that must
  // overlap a running command use `Background` instead, and those pass USER themselves.
  qb::testing::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    qb::testing::ProcessOptions o;
    o.timeout_seconds = 120;
    o.env.emplace("USER", name());
    // Empty `input` counts as no input at all, so a test that wants to send a blank line has to
    // pass "\n", as the empty-secret step of the team cloud settings test does.
    if (!input.empty()) o.stdin_text = input;
    return qb(args, o);
  }
  // The JSON that `qb team api` printed; fails the test on an error.
  json api(const std::string& name, const json& args = json::object()) const {
    // The arguments travel as one command-line word holding compact JSON. Commands that are
    // expected to fail are run through `run` instead, because this helper reports a non-zero
    // status as a test failure.
    auto r = run({"team", "api", name, args.dump()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    // A dumped JSON value escapes line feeds inside its strings, so exactly one line feed means
    // one compact document and nothing printed around it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // `json::parse` throws on empty text. Turning that into null lets the status failure recorded
    // above be reported rather than a parse exception.
    return json::parse(r.out.empty() ? "null" : r.out);
  }
  fs::path teams_dir() const { return home() / "teams"; }
};

// Takes the 36-character id between parentheses out of `qb team create`'s first line. The check is
// an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
// without a match the result is an empty string and the caller goes on.
std::string team_id_of(const std::string& created) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(created, m, std::regex("\\(([0-9a-f-]{36})\\)"))) << created;
  return m[1].str();
}

// The invite link in `qb team invite`'s output.
std::string link_in(const std::string& out) {
  // The link has to stand alone on a line indented by two spaces, so the `qb team join <link>`
  // hint further down the same output cannot be taken for it.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("\n  (qb://team/[A-Za-z0-9_-]+)\n"))) << out;
  return m[1].str();
}

// The team and key files under `dir` with their bytes: what a refused command must leave as it
// was (the task store and the teams' lock files aside).
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // Keyed by path relative to `dir`, so comparing two of these maps shows a file added, removed or
  // changed. Folders are not recorded, so a new empty folder goes unnoticed.
  std::map<std::string, std::string> out;
  // With an error code the iterator does not throw: a `dir` that does not exist gives an empty
  // map, and an error while walking ends the loop with what was read so far.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    // The database test looks at the start of the relative path, so it skips files directly under
    // `dir`, including ones whose name continues after `quillbarrow.db`. The `.lock` test looks at
    // the end and so applies at any depth.
    if (!it->is_regular_file() || name.starts_with("quillbarrow.db") || name.ends_with(".lock")) continue;
    out[name] = qb::testing::read_file(it->path());
  }
  return out;
}

// Ann creates Crew and invites; Bob joins through `qb team invite`'s link, Cid through the
// team-screen commands by name.
class TeamCommandsTest : public ::testing::Test {
 protected:
  TeamDevice ann{"ann"}, bob{"bob"}, cid{"cid"};
  // Empty until `make_team` or the test itself sets it; the expected texts and the team file paths
  // are built from it.
  std::string team;

  // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
  // therefore wrap it in ASSERT_NO_FATAL_FAILURE, as they must for the two join helpers, or they
  // would carry on without a team.
  void make_team() {
    auto created = ann.run({"team", "create", "Crew", "--as", "Ann"});
    ASSERT_EQ(created.status, 0) << created.err;
    team = team_id_of(created.out);
    EXPECT_EQ(created.out, "Created Crew (" + team + "). You are its admin.\nInvite teammates with `qb team invite`.\n");
  }
  // The invite has to stay running in the background while Bob joins in the foreground, because it
  // is Ann's process that answers him. The team must exist already.
  void join_bob() {
    Background invite(ann, {"team", "invite"}, {{"USER", "ann"}});
    // This text is printed after the link, so once it has been seen the link's line is complete
    // and can be read.
    ASSERT_TRUE(invite.wait_for("Waiting for them to join")) << invite.out() << invite.err();
    const std::string link = link_in(invite.out());
    EXPECT_EQ(invite.out(), "\nInvite to Crew as member (works once, for 7 days):\n\n  " + link +
                                "\n\nThey paste it in Quillbarrow → Settings → Team, or run `qb team join <link>`.\n"
                                "Waiting for them to join (Ctrl-C to stop; the link keeps working while a teammate is "
                                "online)…\n");
    auto joined = bob.run({"team", "join", link, "--as", "Bob"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out, "✓ Joined Crew: 0 learning(s) received.\n");
    ASSERT_TRUE(invite.wait_for("✓ Bob joined Crew.\n")) << invite.out() << invite.err();
    // The invite ends by itself once the newcomer is in.
    EXPECT_TRUE(qb::testing::poll_until([&] { return invite.ended(); }, std::chrono::seconds(10)));
    // The wait above comes first so that 0 is the status the command ended with by itself, not its
    // answer to being stopped.
    EXPECT_EQ(invite.stop(), 0) << invite.err();
  }
  // Covers the case where the process that made the link is gone before anyone uses it. Ann's
  // first command makes the invite and ends, then a second one listens, and Cid reaches that one
  // with the first one's link.
  void join_cid() {
    Background invite(ann, {"team", "api", "teams_invite", json{{"team", team}}.dump()}, {{"USER", "ann"}});
    // teams_invite answers at once; its endpoint is shut down with the command, so Cid joins
    // through Ann's `listen`.
    ASSERT_TRUE(invite.wait_for("}\n", std::chrono::seconds(30))) << invite.err();
    const json answer = json::parse(invite.out());
    EXPECT_TRUE(qb::testing::poll_until([&] { return invite.ended(); }, std::chrono::seconds(10)));
    EXPECT_EQ(invite.stop(), 0) << invite.err();
    EXPECT_EQ(answer["role"], "member");
    EXPECT_TRUE(answer["svg"].get<std::string>().find("<svg") != std::string::npos);
    Background listen(ann, {"team", "listen"}, {{"USER", "ann"}});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    EXPECT_EQ(listen.out(), "Listening for teammates as " + ann.id() + ". Ctrl-C to stop.\n");
    const json joined = cid.api("teams_join", {{"link", answer["link"]}, {"member_name", "Cid"}});
    EXPECT_EQ(joined["team"]["name"], "Crew");
    // The report names the device that Cid synced with while joining, which must be the listening
    // one.
    EXPECT_EQ(joined["report"]["peer"], ann.id());
    // Joining also syncs the library, and a failure there is reported in this field without
    // failing the join. The key must be missing altogether; a null value would fail the check too.
    EXPECT_FALSE(joined["report"].contains("library_error")) << joined.dump();
    EXPECT_EQ(listen.stop(), 0) << listen.err();
    // The same text as before the join: the listener prints nothing on standard output when
    // somebody joins through it.
    EXPECT_EQ(listen.out(), "Listening for teammates as " + ann.id() + ". Ctrl-C to stop.\n");
  }
};

// The steps build on one another and cannot be reordered. Bob joins before Cid, so Bob does not
// know of Cid until he syncs with Ann, and the later membership changes reach Ann's device alone
// because nobody is listening by then.
TEST_F(TeamCommandsTest, ThreeDevicesFormATeamSyncAndChangeIt) {
  auto none = ann.run({"team", "list"});
  EXPECT_EQ(none.out, "You're not in a team. Create one with `qb team create <name>`, or join with a link.\n");
  ASSERT_NO_FATAL_FAILURE(make_team());
  ASSERT_NO_FATAL_FAILURE(join_bob());
  ASSERT_NO_FATAL_FAILURE(join_cid());
  {
    // Ctrl-C ends a waiting invite normally, with no further line.
    Background waiting(ann, {"team", "invite", "--role", "admin"}, {{"USER", "ann"}});
    ASSERT_TRUE(waiting.wait_for("Waiting for them to join")) << waiting.err();
    // SIGINT is what Ctrl-C sends. The status must be 0, so stopping an invite that nobody used
    // does not count as a failure.
    EXPECT_EQ(waiting.stop(SIGINT), 0) << waiting.err();
    EXPECT_TRUE(waiting.out().starts_with("\nInvite to Crew as admin (works once, for 7 days):\n\n  qb://team/"));
    EXPECT_TRUE(waiting.out().ends_with("online)…\n")) << waiting.out();
  }

  // Bob learns of Cid by syncing with Ann while she listens; Cid is offline, so that fails.
  {
    Background listen(ann, {"team", "listen", "--every", "0"}, {{"USER", "ann"}});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    auto synced = bob.run({"team", "sync"});
    EXPECT_EQ(synced.status, 0) << synced.err;
    // Cid has no line yet: this sync set out with the teammates Bob knew beforehand, and Cid's
    // membership arrived during it.
    EXPECT_EQ(synced.out, "✓ Ann (Crew): 0 received, 0 sent\n");
    // Now both teammates are tried. One that cannot be reached makes the status 1 while the line
    // for the one that worked is still printed. `crew` finds Crew because case is ignored.
    auto again = bob.run({"team", "sync", "--team", "crew"});
    ASSERT_EQ(again.status, 1) << again.err;  // Cid failed
    // Cuts out the first line with its line feed. If there were none, `npos + 1` wraps to 0, the
    // cut is empty and the comparison fails as it should.
    EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1), "✓ Ann (Crew): 0 received, 0 sent\n");
    // Cid's line must begin right after the first line feed, which makes it the second line. The
    // reason after the colon is left open because it depends on how the connection failed.
    EXPECT_EQ(again.out.find("✗ Cid (Crew): "), again.out.find('\n') + 1) << again.out;
    // The library's side of the same teammates, named as `qb team sync` names them: Ann's
    // library comes, Cid's does not.
    auto library = bob.run({"library", "sync"});
    EXPECT_EQ(library.status, 1) << library.err;
    EXPECT_EQ(library.out.substr(0, library.out.find('\n') + 1), "✓ Ann (Crew): 0 collection(s) updated\n");
    EXPECT_EQ(library.out.find("✗ Cid (Crew): "), library.out.find('\n') + 1) << library.out;
    EXPECT_EQ(listen.stop(), 0);
  }
  auto listed = bob.run({"team", "list"});
  // The id goes into the pattern unescaped, which works because `team_id_of` lets through just
  // hexadecimal digits and hyphens. The 20 characters are a UTC time to the second, such as
  // 2026-01-01T00:00:00Z. Cid's row keeps the failure of the sync above.
  const std::regex rows(
      "Crew \\(member\\)  " + team + "\n  Ann                  admin   synced [0-9TZ:-]{20}\n"
      "  Bob                  member  you\n  Cid                  member  last sync failed: [^\n]+\n");
  EXPECT_TRUE(std::regex_match(listed.out, rows)) << listed.out;

  // Membership changes by name, ASCII case ignored.
  auto role = ann.run({"team", "role", "BOB", "admin"});
  EXPECT_EQ(role.status, 0) << role.err;
  // The command answers with the whole member list as it now stands, seen from Ann's side: her own
  // row says `you`, and Bob's shows his new role.
  EXPECT_TRUE(std::regex_match(role.out, std::regex("Crew \\(admin\\)  " + team +
                                                    "\n  Ann                  admin   you\n"
                                                    "  Bob                  admin   synced [0-9TZ:-]{20}\n"
                                                    "  Cid                  member  [^\n]+\n")))
      << role.out;
  auto removed = ann.run({"team", "remove", "cid"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(std::regex_match(removed.out, std::regex("Crew \\(admin\\)  " + team +
                                                       "\n  Ann                  admin   you\n"
                                                       "  Bob                  admin   synced [0-9TZ:-]{20}\n"
                                                       "Removed\\. Teammates stop syncing with them as they hear of it; "
                                                       "they keep what they already had\\.\n")))
      << removed.out;
  auto renamed = ann.run({"team", "rename", "Squad"});
  EXPECT_EQ(renamed.out.substr(0, renamed.out.find('\n')), "Squad (admin)  " + team);
  // Her own name is found like any other, but removal is refused with a pointer to leaving, which
  // is a separate command.
  auto self = ann.run({"team", "remove", "Ann"});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err, "Error: to take yourself out of the team, leave it\n");
  auto nobody = ann.run({"team", "remove", "Dan"});
  // The message uses the new name, which shows that the rename was stored and read back by a later
  // process.
  EXPECT_EQ(nobody.err, "Error: no member called Dan in Squad\n");

  auto left = bob.run({"team", "leave"});
  // Still Crew here: Bob has not synced since Ann renamed the team, so his device knows it by the
  // old name.
  EXPECT_EQ(left.out, "You left Crew. Teammates learn of it when they next sync.\n");
  auto after = bob.run({"team", "list"});
  EXPECT_EQ(after.out.substr(0, after.out.find('\n')), "Crew (you left or were removed)  " + team);
  auto no_sync = bob.run({"team", "sync"});
  // Having left his one team, Bob has nobody to reach. That is a normal result with status 0,
  // unlike a teammate who fails to answer.
  EXPECT_EQ(no_sync.status, 0) << no_sync.err;
  EXPECT_EQ(no_sync.out, "No teammates to sync with yet.\n");
}

TEST_F(TeamCommandsTest, TeamScreenCommandsByName) {
  const json empty = ann.api("teams_list");
  // The device id is given even without a team, so a caller can learn it before creating or
  // joining one.
  EXPECT_EQ(empty, json({{"id", ann.id()}, {"teams", json::array()}}));
  const json created = ann.api("teams_create", {{"name", "Crew"}, {"member_name", "Ann"}});
  team = created["team"]["id"];
  // Read as raw text rather than through `api`, because parsing sorts the keys again and drops the
  // spacing, which would hide a change in the printed form. It also shows that the arguments may
  // be left out.
  const std::string listed = ann.run({"team", "api", "teams_list"}).out;
  // Keys in byte order; every field written, null where absent.
  const std::regex shape(
      "\\{\"id\":\"" + ann.id() + "\",\"teams\":\\[\\{\"backup\":null,\"id\":\"" + team +
      "\",\"members\":\\[\\{\"id\":\"" + ann.id() +
      "\",\"joined_at\":\"[0-9TZ:-]{20}\",\"last_error\":null,\"last_sync_at\":null,\"name\":\"Ann\",\"role\":\"admin\","
      "\"this_device\":true\\}\\],\"name\":\"Crew\",\"role\":\"admin\"\\}\\]\\}\n");
  EXPECT_TRUE(std::regex_match(listed, shape)) << listed;

  EXPECT_EQ(ann.api("teams_rename", {{"team", team}, {"name", "Squad"}})["team"]["name"], "Squad");
  // A `team` that is not a string is not refused here, and the results are empty because Ann is
  // the sole member. Compare the table below, where a numeric `name` counts as missing.
  const json synced = ann.api("teams_sync", {{"team", 7}});
  EXPECT_EQ(synced, json({{"results", json::array()}}));

  // One refused call; `error` is the first line expected on standard error, without its "Error: "
  // prefix.
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // All of these run while Ann is still in the team, so `teams_forget` gets its leave-first
  // answer; the same call succeeds further down, once she has left. Names must match exactly:
  // another case, a bare prefix or an extra letter is an unknown command.
  const std::vector<Case> refused = {
      {"teams_LIST", json::object(), "unknown command teams_LIST"},
      {"teams_", json::object(), "unknown command teams_"},
      {"teams_listx", json::object(), "unknown command teams_listx"},
      {"teams_create", {{"name", "x"}}, "missing argument member_name"},
      {"teams_create", {{"name", 5}, {"member_name", "me"}}, "missing argument name"},
      {"teams_create", {{"name", "  "}, {"member_name", "me"}}, "a team needs a name"},
      {"teams_invite", {{"role", "owner"}, {"team", team}}, "unknown role `owner` (use admin or member)"},
      {"teams_invite", {{"role", "admin"}}, "missing argument team"},
      {"teams_join", {{"link", "hello"}}, "not a Quillbarrow team invite (it starts with qb://team/)"},
      {"teams_role", {{"team", team}, {"member", ann.id()}}, "missing argument role"},
      {"teams_remove", {{"team", team}, {"member", ann.id()}}, "to take yourself out of the team, leave it"},
      {"teams_rename", {{"team", "nope"}, {"name", "x"}}, "not a team id"},
      {"teams_forget", {{"team", team}}, "leave the team before removing it from this device"},
      {"teams_leave", json::object(), "missing argument team"},
      {"teams_restore", {{"path", "/x"}}, "missing argument key"},
  };
  for (const Case& c : refused) {
    auto r = ann.run({"team", "api", c.name, c.args.dump()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Compares the first line alone, so lines that explain the cause may follow it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.error) << c.name << " " << c.args.dump();
  }

  const json left = ann.api("teams_leave", {{"team", team}});
  // Leaving keeps the team on this device with no role and no members. Its file goes away with
  // `teams_forget`, which is why the two calls come in this order.
  EXPECT_TRUE(left["team"]["role"].is_null());
  EXPECT_EQ(left["team"]["members"], json::array());
  EXPECT_EQ(ann.api("teams_forget", {{"team", team}}), json({{"forgot", team}}));
  EXPECT_FALSE(fs::exists(ann.teams_dir() / (team + ".json")));
}

// The refusals follow one pattern: put the bad state in place, take a snapshot of the files, run
// the command, then compare. The snapshot has to come after the bad file is written, or that write
// itself would show up as a difference.
TEST_F(TeamCommandsTest, BadInputIsRefusedWithNothingWritten) {
  ASSERT_NO_FATAL_FAILURE(make_team());
  const fs::path team_file = ann.teams_dir() / (team + ".json");

  auto not_json = ann.run({"team", "api", "teams_create", "{\"name\":"});
  EXPECT_EQ(not_json.status, 1);
  EXPECT_EQ(not_json.err.substr(0, not_json.err.find('\n')), "Error: args must be JSON");

  // A damaged team file fails the listing as a whole and is left as it was.
  qb::testing::write_file(team_file, "{\"log\":");
  // Holds the damaged bytes themselves, so the comparison after both commands also fails if one of
  // them repaired, replaced or removed the file.
  const auto before = files_under(ann.home());
  auto listed = ann.run({"team", "list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err.substr(0, listed.err.find('\n')), "Error: " + team_file.string() + " is damaged");
  auto renamed = ann.run({"team", "api", "teams_rename", json{{"team", team}, {"name", "x"}}.dump()});
  EXPECT_EQ(renamed.status, 1);
  EXPECT_EQ(files_under(ann.home()), before);

  // A corrupt device key: no team state is made, nothing is bound.
  qb::testing::write_file(bob.home() / "sync" / "device.key", "garbage");
  const auto bob_before = files_under(bob.home());
  auto created = bob.run({"team", "create", "Other", "--as", "Bob"});
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.err, "Error: reading " + (bob.home() / "sync" / "device.key").string() +
                            "\n\nCaused by:\n    device key is corrupt\n");
  // The unreadable key must survive too: a fresh key written in its place would give the device a
  // different identity, and would show here as changed bytes.
  EXPECT_EQ(files_under(bob.home()), bob_before);

  // A join with text that is no invite fails before any endpoint is started.
  auto bad_link = cid.run({"team", "join", "qb://team/%%%", "--as", "Cid"});
  // The prefix is right and what follows is not, so the message differs from the one for text
  // without the prefix, such as `hello` in the table of the previous test.
  EXPECT_EQ(bad_link.err.substr(0, bad_link.err.find('\n')), "Error: the invite link is damaged");

  // A data folder whose teams folder cannot be made: a file stands where it would go.
  TeamDevice dan("dan");
  qb::testing::write_file(dan.teams_dir(), "not a folder");
  auto blocked = dan.run({"team", "create", "Other", "--as", "Dan"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "Error: creating " + dan.teams_dir().string() + "\n\nCaused by:\n    " +
                            dan.teams_dir().string() + " is a file, not a folder\n");
  // The file standing in the way must be neither replaced nor emptied to make room for the folder.
  EXPECT_EQ(qb::testing::read_file(dan.teams_dir()), "not a folder");
}

// Three processes: Ann listening, Ann making invites while she listens, Bob and Cid joining.
// The links name the listener, which answers after the command that made them has ended.
TEST_F(TeamCommandsTest, InvitesMadeWhileListeningNameTheListener) {
  ASSERT_NO_FATAL_FAILURE(make_team());
  Background listen(ann, {"team", "listen"}, {{"USER", "ann"}});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  // With `--no-wait` the command prints its link and ends, so by the time Bob joins the listener
  // is the process left to answer him.
  auto invited = ann.run({"team", "invite", "--no-wait"});
  ASSERT_EQ(invited.status, 0) << invited.err;
  const team::Link link = team::parse_invite_link(link_in(invited.out));
  ASSERT_EQ(link.addrs.size(), 1u);
  // Without an address the loop below would run zero times and pass without having checked a port.
  ASSERT_FALSE(link.addrs[0].ip_addrs.empty());
  // Each device has a fixed port, and the listener holds Ann's for as long as it runs. A link with
  // another port would name the invite command's own endpoint, which is gone by now.
  for (const auto& ip : link.addrs[0].ip_addrs) EXPECT_EQ(ip.port(), ann.port());
  auto joined = bob.run({"team", "join", link_in(invited.out), "--as", "Bob"});
  EXPECT_EQ(joined.out, "✓ Joined Crew: 0 learning(s) received.\n") << joined.err;
  // Cid needs a link of his own, since an invite works once and Bob has used the first. This one
  // is made through the team-screen command, so both ways of inviting are covered.
  const json answer = ann.api("teams_invite", {{"team", team}});
  const team::Link second = team::parse_invite_link(answer["link"].get<std::string>());
  for (const auto& ip : second.addrs.at(0).ip_addrs) EXPECT_EQ(ip.port(), ann.port());
  const json joined_cid = cid.api("teams_join", {{"link", answer["link"]}, {"member_name", "Cid"}});
  EXPECT_EQ(joined_cid["report"]["peer"], ann.id());
  // The listener has to end before the last invite, which is about the case where no process holds
  // Ann's port.
  EXPECT_EQ(listen.stop(), 0) << listen.err();
  // With nobody listening, a link names the endpoint of the command that made it.
  const team::Link alone = team::parse_invite_link(link_in(ann.run({"team", "invite", "--no-wait"}).out));
  for (const auto& ip : alone.addrs.at(0).ip_addrs) EXPECT_EQ(ip.port(), ann.port());
}

// A team of one: what is recorded for it is in its backups before any sync, signed by this device.
TEST_F(TeamCommandsTest, ABackupHoldsTheLearningsRecordedForTheTeam) {
  auto created = ann.run({"team", "create", "Solo", "--as", "Ann"});
  ASSERT_EQ(created.status, 0) << created.err;
  auto recorded = ann.run({"memory", "record", "pin the toolchain version", "--space", "team"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const fs::path drive = ann.home() / "drive";
  auto on = ann.run({"team", "backup", "on", drive.string()});
  ASSERT_EQ(on.status, 0) << on.err;
  auto now = ann.run({"team", "backup", "now"});
  ASSERT_EQ(now.status, 0) << now.err;
  ASSERT_TRUE(now.out.starts_with("Wrote ") && now.out.ends_with("\n")) << now.out;
  // Strips the 6 characters of "Wrote " and the closing line feed: "Wrote /a/b\n" has 11
  // characters, so 4 are taken from position 6, giving "/a/b". The ASSERT above guarantees at
  // least 7 characters, so the subtraction cannot wrap around.
  const fs::path file = now.out.substr(6, now.out.size() - 7);
  auto key = ann.run({"team", "backup", "key"});
  ASSERT_EQ(key.status, 0) << key.err;
  const team::Snapshot snapshot =
      team::open_backup(qb::testing::read_file(file), team::parse_recovery_key(key.out));
  // An ASSERT, because the lines below index the first entry, which must not happen on an empty
  // list.
  ASSERT_EQ(snapshot.episodes.size(), 1u);
  EXPECT_EQ(snapshot.episodes[0].text, "pin the toolchain version");
  EXPECT_EQ(snapshot.episodes[0].team, snapshot.team);
  // The author is the device id, not the member name Ann.
  EXPECT_EQ(snapshot.episodes[0].by, ann.id());
}

TEST_F(TeamCommandsTest, RecordingATeamLearningNamesTheTeam) {
  auto alone = ann.run({"memory", "record", "use the staging database", "--space", "team"});
  EXPECT_EQ(alone.status, 0) << alone.err;
  // Without a team the learning is still recorded, with status 0, and the output says when it will
  // be shared.
  EXPECT_NE(alone.out.find("kept for your team: shared once you create or join one"), std::string::npos) << alone.out;
  ASSERT_NO_FATAL_FAILURE(make_team());
  auto shared = ann.run({"memory", "record", "run migrations first", "--space", "team", "--team", "CREW"});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_NE(shared.out.find("shared with Crew, peer to peer, when this device next syncs with a teammate"),
            std::string::npos)
      << shared.out;
  auto unknown = ann.run({"memory", "record", "x", "--space", "team", "--team", "Other"});
  // A team named explicitly must be one the device is in; there is no fallback to Crew, although
  // it is the only team here.
  EXPECT_EQ(unknown.err, "Error: you're not in a team called Other\n");
}

TEST_F(TeamCommandsTest, ShareShowsWhatWouldGoThenSharesIt) {
  ASSERT_NO_FATAL_FAILURE(make_team());
  auto recorded = ann.run({"memory", "record", "use pnpm, not npm", "--project", "harbour"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  // Without `--yes` this is a preview that changes nothing: the next run still finds the same one
  // learning to share.
  auto preview = ann.run({"team", "share"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out, "[note] harbour: use pnpm, not npm\n"
                         "    1 to share with Crew: by themselves with the next sync while `auto_share` is on, "
                         "or with --yes.\n");
  auto shared = ann.run({"team", "share", "--yes"});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.out, "    1 shared with Crew; they go out with the next sync.\n");
  // The source now stands replaced by its team copy: nothing is offered twice.
  auto again = ann.run({"team", "share"});
  // Sharing made a team copy and marked the private original as replaced. The original is
  // therefore counted among those that stay private, and the number left to share is 0.
  EXPECT_EQ(again.out, "    1 stay private: replaced by a newer learning\n"
                       "    0 to share with Crew: by themselves with the next sync while `auto_share` is on, "
                       "or with --yes.\n");
}

TEST_F(TeamCommandsTest, TeamCloudSettingsTakeSecretsFromStandardInput) {
  const std::string env_file = (ann.home() / "memory" / ".env").string();
  auto none = ann.run({"team", "cloud", "show"});
  EXPECT_EQ(none.status, 0) << none.err;
  // Showing the settings before any exist is not an error: the missing values print as dashes, and
  // the secrets are reported as set or not set.
  EXPECT_EQ(none.out, "Settings file: " + env_file +
                          "\nTeam:          -\nYou:           -\nWorker:        -\nMember token:  not set\n"
                          "LLM:           - / -  (key not set)\n");

  // A refused Worker URL writes nothing, also when a token was read.
  auto refused = ann.run({"team", "cloud", "set", "--worker", "http://worker.example", "--token-stdin"}, "tok-1\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: the Worker URL must use https\n");
  // The token had already been supplied on standard input, so this shows that the URL is checked
  // before anything is saved.
  EXPECT_FALSE(fs::exists(env_file));

  // Two lines from a pipe: the member token first, then the LLM key, each trimmed.
  auto set = ann.run({"team", "cloud", "set", "--team", "Core Team", "--worker", "https://worker.example",
                      "--token-stdin", "--llm-key-stdin"},
                     "  tok-1 \r\nkey-2\n");
  EXPECT_EQ(set.status, 0) << set.err;
  // The user and LLM lines show the settings' defaults, which the file now spells out.
  EXPECT_TRUE(std::regex_match(set.out, std::regex("Settings file: " + env_file +
                                                   "\nTeam:          core-team\nYou:           [^\n]+\n"
                                                   "Worker:        https://worker\\.example\nMember token:  set\n"
                                                   "LLM:           [^\n]+ / [^\n]+  \\(key set\\)\n")))
      << set.out;
  const std::string stored = qb::testing::read_file(env_file);
  EXPECT_NE(stored.find("tok-1"), std::string::npos);
  // Searching with the leading space shows that the blanks around the token were trimmed before it
  // was stored.
  EXPECT_EQ(stored.find(" tok-1"), std::string::npos);
  EXPECT_NE(stored.find("key-2"), std::string::npos);
  // The output pattern above already keeps the token off standard output; this covers standard
  // error.
  EXPECT_EQ(set.err.find("tok-1"), std::string::npos);

  // An empty secret keeps the stored one.
  auto again = ann.run({"team", "cloud", "set", "--token-stdin"}, "\n");
  // The same output as before means that the token still reads as set and that the settings not
  // named in this call kept their values.
  EXPECT_EQ(again.out, set.out);

  auto api = ann.run({"team", "cloud", "api", "team_get", "{"});
  EXPECT_EQ(api.err.substr(0, api.err.find('\n')), "Error: args must be JSON");
  auto unknown = ann.run({"team", "cloud", "api", "nope"});
  EXPECT_EQ(unknown.err, "Error: unknown team command `nope`\n");
  auto got = ann.run({"team", "cloud", "api", "team_get"});
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1);
  // Compares the whole object, so the answer may say that a token is set but must not carry its
  // value beside that.
  EXPECT_EQ(json::parse(got.out)["settings"]["QB_MEMORY_TOKEN"], json({{"set", true}}));
}

TEST_F(TeamCommandsTest, LibraryCommandsPrintTheirRows) {
  const fs::path docs = ann.home() / "user" / "docs";
  // These 52 bytes are why the rows below say 0 KB, and the distinct lines let the `--lines` check
  // tell which ones were returned.
  qb::testing::write_file(docs / "guide.md", "# Guide\nline two\nline three\nrotate the keys monthly\n");
  auto added = ann.run({"library", "add", docs.string(), "--title", "Team guide"});
  EXPECT_EQ(added.status, 0) << added.err;
  // Progress goes to standard error, so standard output holds just the result lines.
  EXPECT_EQ(added.err, "Indexing " + docs.string() + "…\n");
  EXPECT_TRUE(std::regex_match(added.out, std::regex("Added docs: 1 files, 0 KB, 1 newly indexed \\([0-9]+ chunks\\)\n"
                                                     "Team library sync is not configured \\(qb team cloud set …\\); "
                                                     "kept locally, uploaded once it is\\.\n")))
      << added.out;
  auto listed = ann.run({"library", "list"});
  EXPECT_TRUE(std::regex_match(listed.out, std::regex("docs                         1 files        0 KB  by [^\n]* Team guide"
                                                      "(  \\(not uploaded yet\\))?\n[0-9]+ chunk\\(s\\) searchable\n")))
      << listed.out;
  auto read = ann.run({"library", "read", "docs", "guide.md", "--lines", "2:3"});
  EXPECT_EQ(read.status, 0) << read.err;
  // Lines count from 1 and both ends are included: `2:3` skips "# Guide" and stops before the
  // fourth line.
  EXPECT_EQ(read.out, "line two\nline three\n");
  const fs::path out = ann.home() / "pulled";
  auto pulled = ann.run({"library", "pull", "docs", out.string()});
  EXPECT_EQ(pulled.out, "Wrote 1 file(s) to " + out.string() + " (0 unchanged, 0 KB downloaded)\n");
  // The pulled copy must match the source byte for byte, not just be present.
  EXPECT_EQ(qb::testing::read_file(out / "guide.md"), qb::testing::read_file(docs / "guide.md"));
  auto removed = ann.run({"library", "remove", "docs"});
  EXPECT_EQ(removed.out, "Removed docs from the library.\n"
                         "Team library sync is not configured (qb team cloud set …); kept locally, uploaded once it "
                         "is.\n");
  // Not in a team and no team cloud: the teammate form has no one to sync with.
  auto synced = ann.run({"library", "sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out, "No teammates to sync with yet.\n");
  auto team_missing = ann.run({"library", "add", docs.string(), "--team", "Design"});
  EXPECT_EQ(team_missing.err, "Error: you're not in a team called Design\n");
}

}  // namespace
}  // namespace qb::cli::commands
