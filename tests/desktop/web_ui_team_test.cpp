// The Team and Library pages and the Phone section of Settings in headless chromium, served by
// `qb serve --static`. Team and Library run with the app's message handler replaced by a double
// that records every call and answers from a script. Phone runs against the real sync commands:
// two servers, each over a data folder of its own on loopback, pair from their pages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/ui_fixtures.hpp"

namespace qb::desktop::team_pages {
namespace {

using ui_testing::GroupProcess;
using ui_testing::UiDriver;

// Text that would run or break out of markup if it were ever taken as HTML.
constexpr const char* kMarkup = "<img src=x onerror=\"window.__pwned=1\"></script><b>bold</b>";

// The app's message handler as the pages find it, recording calls. `replies` maps "cmd:name" for
// `api`, `team` and `session` calls (else the command) to a value, {"error": text} to a refusal.
// With `forward`, `api` calls go to the serving `qb serve` instead, as the app hands them on.
std::string recording_bridge(const Json& replies, bool forward = false) {
  // The replies and the flag are spliced in as literals, since JSON text is also a JavaScript
  // expression. A reply answers after 10 ms, so the page meets a real wait, and each answer is a
  // fresh copy, so a page that alters one can't change the next. A command with no entry resolves
  // to null. The pending count rises before the answer starts and falls whether it resolves or
  // rejects, which is what settle relies on.
  return "window.__QB_INVOKE_KEY__ = 'key-1234';\n"
         "window.__calls = [];\n"
         "const replies = " + replies.dump() + ";\n"
         "const forward = " + (forward ? "true" : "false") + ";\n" + R"JS(
async function forwarded(name, args) {
  const token = document.querySelector('meta[name="qb-token"]').getAttribute('content');
  const r = await fetch('/api/' + encodeURIComponent(name), { method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-qb-token': token }, body: JSON.stringify(args) });
  const reply = await r.json();
  if (reply.ok) return reply.value;
  throw new Error(reply.error);
}
window.__pending = 0;
function answer(call) {
  if (forward && call.cmd === 'api') return forwarded(call.args.name, call.args.args);
  const named = ['api', 'team', 'session'].includes(call.cmd);
  const reply = replies[named ? call.cmd + ':' + call.args.name : call.cmd];
  return new Promise((resolve, reject) => setTimeout(() => {
    if (reply && reply.error) reject(new Error(reply.error));
    else resolve(reply === undefined ? null : JSON.parse(JSON.stringify(reply)));
  }, 10));
}
window.webkit = { messageHandlers: { qb: { postMessage(message) {
  const call = JSON.parse(JSON.stringify(message));
  window.__calls.push(call);
  window.__pending += 1;
  return answer(call).finally(() => { window.__pending -= 1; });
} } } };
)JS";
}

// Waits until no call is unanswered, so the page has drawn what its last answer changed.
void settle(UiDriver& b) { ASSERT_TRUE(b.wait_until("window.__pending === 0")); }

// Each test gets its own chromedriver, temporary folder, servers and browsers. A test calls serve
// for an address, then browser with a bridge script, and only then opens a page, because the
// bridge reaches just the documents loaded after it was registered.
class TeamPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program skips the test rather than failing it. GTEST_SKIP returns from SetUp, and
    // gtest then leaves out the test body, so nothing below runs without a driver.
    for (const char* program : {"chromium", "chromedriver"})
      if (!ui_testing::has_program(program)) GTEST_SKIP() << program << " is not installed";
    // An unbuilt UI is a failure, not a skip: without index.html there is no page to serve. A
    // fatal failure here also keeps the test body from running.
    ASSERT_TRUE(std::filesystem::exists(ui_testing::built_ui() / "index.html"));
    // The expected texts hold clock times taken straight from UTC timestamps, such as
    // 2026-12-16T09:30:00Z read as "2026-12-16 09:30". Setting TZ to UTC keeps them independent of
    // the time zone of the machine that runs the tests.
    driver_url = ui_testing::start_chromedriver_group(driver, {{"TZ", "UTC"}}, dir / "chromedriver.log");
  }

  // `qb serve` over the data folder `name`, with `config`; the page's address. Without `sync`
  // the server runs no sync endpoint.
  std::string serve(const std::string& name, const std::string& config, bool sync) {
    // The name picks both the data folder and the log file, so two servers in one test must have
    // different names or they would share their state.
    const auto data = dir / name;
    // This makes the data folder along with its sync folder, so it has to come before the config
    // file is written into it.
    std::filesystem::create_directories(data / "sync");
    testing::write_file(data / "config.toml", config);
    // Port 0 lets the system pick a free port, so several servers can run side by side. The
    // address is therefore not known until the server prints it.
    std::vector<std::string> argv = {(testing::bin_dir() / "quillbarrow").string(), "qb", "serve", "--static",
                                     ui_testing::built_ui().string(), "--port", "0"};
    if (!sync) argv.push_back("--no-sync");
    // The server's own data folder and its HOME both point inside the test's temporary folder,
    // which keeps the two servers of the pairing test apart from each other and from the user's
    // files.
    servers.push_back(std::make_unique<GroupProcess>(
        argv,
        std::map<std::string, std::string>{{"QUILLBARROW_HOME", data.string()}, {"HOME", (data / "home").string()}},
        dir / (name + ".log")));
    // This wait does two jobs: it holds the test until the server says it is serving, and it
    // yields the line that carries the chosen port.
    std::string line = servers.back()->wait_for("Serving on ");
    if (line.empty()) ADD_FAILURE() << servers.back()->output();
    return line.substr(line.find("http://"));
  }

  // A browser of its own (own profile) whose pages find `bridge` as the app's message handler.
  UiDriver& browser(const std::string& bridge) {
    // The count of browsers already open numbers the profile folder: the first gets profile0, the
    // second profile1. It has to be read before the new browser is added to the list.
    Json caps = ui_testing::chromium_caps(dir / ("profile" + std::to_string(browsers.size())), "1100,1400");
    // The list holds pointers, so a reference returned for the first browser stays valid when a
    // second is added and the vector moves its elements.
    browsers.push_back(std::make_unique<UiDriver>(core::webtest::new_webdriver_session(caps, driver_url)));
    // Chromium runs a script registered this way in every new document before the page's own
    // scripts, so the page finds the handler in place from its first call. A reload runs it again,
    // which empties the recorded calls; a change of the address's fragment alone does not.
    core::webtest::webdriver_post(browsers.back()->session(), "/goog/cdp/execute",
                                  {{"cmd", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", bridge}}}});
    // The fixture keeps ownership; the reference is good until the test ends.
    return *browsers.back();
  }

  // The calls the page made, each as "cmd args" (the invoke key checked on the way).
  static Json calls(UiDriver& b) {
    // The result is an array of strings, so a whole run can be compared with one literal and a
    // missing, extra or reordered call shows up as a difference.
    Json seen = Json::array();
    for (const auto& call : b.run("return window.__calls;")) {
      // A wrong key is reported without stopping the loop, so the list of calls is still complete
      // for the comparison that follows.
      EXPECT_EQ(call["key"], "key-1234");
      // Dumped objects have their keys in alphabetical order, whatever order the page wrote them
      // in. Expected strings must follow that: "args" before "name", and "member" before "role"
      // before "team".
      seen.push_back(call["cmd"].get<std::string>() + " " + call["args"].dump());
    }
    return seen;
  }

  // No markup from outside turned into elements, and nothing ran.
  static void nothing_injected(UiDriver& b) {
    // Pictures with the class qr are the app's own QR codes and are left out of the count. The
    // markup used as test data holds an img and a b element, so had it been parsed the count would
    // be above 0, and a failed image load would have set __pwned.
    EXPECT_EQ(b.run("return [document.querySelectorAll('#page img:not(.qr), #page b').length, window.__pwned === undefined];"),
              Json({0, true}));
  }

  // A shorter name for the shared helper, so that tests with two browsers can say which page to
  // take.
  static void screenshot(UiDriver& b, const std::string& name) { ui_testing::screenshot_page(b, name); }

  // Members are destroyed in reverse order, so the folder declared first goes last, after every
  // process that keeps a profile, log or data folder in it has been let go.
  testing::TempDir dir;
  std::unique_ptr<GroupProcess> driver;
  std::string driver_url;
  // Kept in the order of the serve calls, so in the pairing test servers[0] is alpha and
  // servers[1] is beta.
  std::vector<std::unique_ptr<GroupProcess>> servers;
  std::vector<std::unique_ptr<UiDriver>> browsers;  // after the driver, so they end first
};

// The same ids go into the scripted answers, the data-team selectors and the expected calls, so a
// call made for the wrong team can't match.
const char* const kTeam = "3f0c1a52-8d7e-4b1a-9c6e-0a1b2c3d4e5f";
const char* const kLeft = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";

// A null last_sync stands for a member not synced with yet, and a null error for no failure. The
// two are passed as Json so that a call can give either nullptr or a string.
Json member(const std::string& id, const std::string& name, const std::string& role, bool self, Json last_sync,
            Json error) {
  return {{"id", id}, {"name", name}, {"role", role}, {"this_device", self}, {"joined_at", "2026-12-01T10:00:00Z"},
          {"last_sync_at", last_sync}, {"last_error", error}};
}

const char* const kSolo = "5b4a3928-1706-45e4-b3c2-d1e0f9a8b7c6";
const char* const kLone = "7d6c5b4a-3928-4170-a5e4-d3c2b1a0f9e8";

// Four teams: one with a second admin, one left, one of which this device is the only member,
// and one of which it is the only admin with another member.
Json team_list() {
  // Both the team and Bob carry markup as their name, so each place that draws a team or member
  // name is tested with it. Bob also has a sync time and an error, which the page must join into
  // one detail line.
  Json ours = {{"id", kTeam},
               {"name", kMarkup},
               {"role", "admin"},
               {"members", {member("m-self", "Ann", "admin", true, nullptr, nullptr),
                            member("m-bob", kMarkup, "admin", false, "2026-12-16T09:30:00Z", "timed out reaching the teammate")}},
               {"backup", {{"dir", "/home/ann/backups"}, {"last_at", "2026-12-16T08:00:00Z"}, {"last_error", nullptr}}}};
  // A null role is what marks a team this device has left. The page then offers nothing but its
  // removal, even though a member is still listed.
  Json left = {{"id", kLeft}, {"name", "Old crew"}, {"role", nullptr},
               {"members", {member("m-cy", "Cy", "admin", false, nullptr, nullptr)}}, {"backup", nullptr}};
  // With no other member, leaving is allowed although this device is the sole admin; the dialog
  // then has to say that the team ends.
  Json solo = {{"id", kSolo}, {"name", "Solo"}, {"role", "admin"},
               {"members", {member("m-self", "Ann", "admin", true, nullptr, nullptr)}}, {"backup", nullptr}};
  // Dee's role makes the difference from the first team: there Bob is an admin too, so leaving is
  // open, while here Dee is a plain member and the leave button must be disabled.
  Json lone = {{"id", kLone}, {"name", "Lone admin"}, {"role", "admin"},
               {"members", {member("m-self", "Ann", "admin", true, nullptr, nullptr),
                            member("m-dee", "Dee", "member", false, nullptr, nullptr)}},
               {"backup", nullptr}};
  // The outer id is this device's own member id. The page needs it for nothing visible, and the
  // test checks that it does not appear in the page's text.
  return {{"id", "m-self"}, {"teams", {ours, left, solo, lone}}};
}

TEST_F(TeamPages, TeamPageRunsTheTeamCommandsAndShowsTheirAnswers) {
  // The server is here to deliver the page's files. Every command is answered by the script in the
  // browser, so no sync endpoint is needed.
  std::string url = serve("data", "[sync]\nrelay = false\n", false);
  // One fixed list answers each teams_list, so the page shows the same four teams after every
  // change. What a change did is therefore read from the recorded calls and the result texts, not
  // from the redrawn list.
  const Json list = team_list();
  // Commands left out here, such as teams_backup_set, teams_leave and the session list, are
  // answered with null. The sync answer mixes a success that carries a library error with a
  // failure for m-gone, a peer no team lists.
  UiDriver& b = browser(recording_bridge(
      {{"api:teams_list", list},
       {"api:teams_create", {{"team", list["teams"][0]}}},
       {"api:teams_invite", {{"expires_at", "2026-12-24T21:00:00Z"}, {"link", "qb://team/AAAA-invite"},
                             {"role", "admin"}, {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>"}}},
       {"api:teams_role", {{"team", list["teams"][0]}}},
       {"api:teams_remove", {{"error", "only an admin can remove people from the team: you are a member now"}}},
       {"api:teams_sync", {{"results", {{{"team", kTeam}, {"peer", "m-bob"}, {"ok", true},
                                        {"report", {{"peer", "m-bob"}, {"entries", 3}, {"received", 2}, {"sent", 1}, {"collections", 0},
                                                    {"library_error", "the library is busy"}}}},
                                       {{"team", kTeam}, {"peer", "m-gone"}, {"ok", false}, {"error", kMarkup}}}}}},
       {"api:teams_join", {{"error", "the invite link is damaged"}}},
       {"api:teams_recovery_key", {{"key", "qbkey1.secret-recovery"}}},
       {"api:teams_restore", {{"report", {{"team", kLeft}}}, {"team", list["teams"][1]}}},
       {"api:teams_forget", {{"forgot", kLeft}}}}));
  b.go(url + "/#team");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#nav a')].map(a => a.textContent).slice(-2);"),
            Json({"Team", "Library"}));

  // The teams, names as written; the admin sees the member controls, the left team only
  // removing it from this device. Members are named, never shown by their ids.
  const std::string ours = std::string("[data-team='") + kTeam + "']";
  // The id needs quotes because it starts with a digit, which a bare attribute value in a CSS
  // selector can't. They are single quotes so that the selector can be placed inside the
  // double-quoted JavaScript strings below.
  const std::string left = std::string("[data-team='") + kLeft + "']";
  const std::string solo = std::string("[data-team='") + kSolo + "']";
  const std::string lone = std::string("[data-team='") + kLone + "']";
  EXPECT_EQ(b.text(ours + " .title"), kMarkup);
  EXPECT_EQ(b.text(ours + " .team-head .role"), "You are an admin");
  // The selector is handed over as a script argument rather than pasted in, so one script can
  // serve any team. Each row comes back as name, role, whether it is this device, detail, and
  // whether it can be removed.
  const std::string rows = "return [...document.querySelectorAll(arguments[0] + ' .member')].map((m) => "
                           "[m.querySelector('.name').textContent, m.querySelector('.role').textContent, "
                           "Boolean(m.querySelector('.you')), m.querySelector('.detail').textContent, "
                           "Boolean(m.querySelector('button.remove'))]);";
  // The admin's own row has no Remove button, while Bob's has one. His detail is built from two
  // fields, the sync time and the last error, joined by a middle dot.
  EXPECT_EQ(b.run(rows, Json::array({ours})),
            Json({{"Ann", "Admin", true, "this device", false},
                  {kMarkup, "Admin", false, "last sync 2026-12-16 09:30 · timed out reaching the teammate", true}}));
  EXPECT_EQ(b.text(ours + " .backup .detail"), "In /home/ann/backups, last 2026-12-16 08:00");
  EXPECT_EQ(b.text(left + " .team-head .role"), "You left this team");
  EXPECT_EQ(b.run("return [...document.querySelectorAll(\"" + left + " button\")].map(x => x.textContent);"),
            Json({"Remove from this device"}));
  // A lookup that finds nothing comes back as null, so the first value says that the page has no
  // element for the member id at all.
  EXPECT_EQ(b.run("return [document.querySelector('#member-id'), document.querySelector('#page').innerText.includes('m-self')];"),
            Json({nullptr, false}));
  // The only admin of a team with another member can't leave it, and the page says why.
  EXPECT_EQ(b.run("const l = document.querySelector(arguments[0] + ' button.leave'); return [l.disabled, l.title];",
                  Json::array({lone})),
            Json({true, "You are its only admin: make someone else an admin first."}));
  EXPECT_EQ(b.text(lone + " .leave-hint"), "You are its only admin: to leave, make another member an admin first.");
  nothing_injected(b);
  screenshot(b, "team.png");

  // A new team.
  settle(b);
  // Settling before each field lets a redraw caused by an earlier answer finish first, so the text
  // lands in the form that is then submitted.
  b.type("#team-create input[name=name]", "Docs crew");
  settle(b);
  b.type("#team-create input[name=member_name]", "Ann");
  settle(b);
  b.click("#team-create button");
  // Three calls come from opening the page (telemetry, team list, session list). The fourth is
  // teams_create and the fifth the list read again after it, so a count of 5 means the page has
  // taken in the new team's answer.
  ASSERT_TRUE(b.wait_until("window.__calls.length >= 5"));

  // An invite as admin, under its button: the link to copy and its QR code as a picture.
  settle(b);
  // Setting the value from a script fires no change event. That is enough here, because the choice
  // is used when the button is clicked; the recorded teams_invite call shows role admin.
  b.run("document.querySelector(\"" + ours + " .invite select\").value = 'admin';");
  settle(b);
  b.click(ours + " .invite button");
  const std::string invite = ours + " .invite-part .result";
  ASSERT_TRUE(b.wait_until("document.querySelector(\"" + invite + " .invite-link\")"));
  EXPECT_EQ(b.text(invite + " p"),
            "Anyone with this link can join as an admin until 2026-12-24 21:00. Send it only to the person you invite.");
  EXPECT_EQ(b.run("return document.querySelector(\"" + invite + " input.link\").value;"), "qb://team/AAAA-invite");
  // A natural width above 0 shows that the browser could decode the picture, not just that the
  // element exists. The part of the data address after its comma is the percent-encoded SVG, which
  // must match the scripted one.
  EXPECT_EQ(b.run("const i = document.querySelector(\"" + invite + " img.qr\"); return [i.complete && i.naturalWidth > 0, "
                  "decodeURIComponent(i.src.split(',')[1])];"),
            Json({true, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>"}));
  screenshot(b, "team-invite.png");

  // Bob made a member; removing him asks first, naming him, and its refusal, whole, stays in a
  // toast until it is closed.
  settle(b);
  // This select acts as soon as it changes, with no button to press. Assigning the value in a
  // script doesn't raise the event, so it is dispatched by hand.
  b.run("const s = document.querySelector(\"" + ours + " [data-member=m-bob] select\"); s.value = 'member'; "
        "s.dispatchEvent(new Event('change'));");
  // The first list was read at opening, the second after the team was created and the third after
  // this role change. The invite in between reads no list.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.args.name === 'teams_list').length === 3"));
  settle(b);
  b.click(ours + " [data-member=m-bob] button.remove");
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  // The first name in the text is Bob's and the second the team's; both are the same markup and
  // must stand in the dialog as plain words.
  EXPECT_EQ(ui_testing::dialog_words(b),
            Json({"Remove this member?",
                  std::string("Goes: ") + kMarkup + "’s place in " + kMarkup +
                      ": their device no longer syncs with the team. They can come back only with a new invite.",
                  "Stays: Everything they shared with the team, here and on the other members’ devices.", "Cancel",
                  "Remove member"}));
  b.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(b.wait_until("document.querySelector('#toasts .toast .error')"));
  EXPECT_EQ(b.text("#toasts .toast .error"), "only an admin can remove people from the team: you are a member now");
  b.click("#toasts .toast-close");

  // Syncing every team: one line per teammate, by name where the list knows it.
  settle(b);
  b.click("#sync-all");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('[data-slot=\"all:sync\"] .sync-result').length === 2"));
  // The peer m-bob is looked up in the team list and shown by name, while m-gone falls back to "A
  // teammate". The first line reports received 2 and sent 1 and appends the library error although
  // ok is true. Json::array is spelled out because a braced list of pairs that begin with a string
  // would become an object, not an array of arrays.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('[data-slot=\"all:sync\"] .sync-result')].map(r => [r.dataset.ok, r.textContent]);"),
            Json::array({Json::array({"true", std::string(kMarkup) + ": 2 learnings received, 1 sent · library: the library is busy"}),
                         Json::array({"false", std::string("A teammate: ") + kMarkup})}));

  // A damaged invite is refused as the app words it, under the Join button.
  settle(b);
  b.type("#team-join input[name=link]", "qb://team/broken");
  settle(b);
  b.type("#team-join input[name=member_name]", "Ann");
  settle(b);
  b.click("#team-join button");
  ASSERT_TRUE(b.wait_until("document.querySelector('#team-join .result .error')"));
  EXPECT_EQ(b.text("#team-join .result .error"), "the invite link is damaged");

  // Backups: a new folder, the recovery key under its button, a restore without a name of one's own.
  settle(b);
  // Assigning the value replaces whatever the field held, where typing could add to it.
  b.run("document.querySelector(\"" + ours + " .backup-set input\").value = '/mnt/usb/team';");
  settle(b);
  b.click(ours + " .backup-set button[type=submit]");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'teams_backup_set')"));
  settle(b);
  b.click(ours + " button.recovery-key");
  ASSERT_TRUE(b.wait_until("document.querySelector(\"" + ours + " .backup .result input.key\")"));
  EXPECT_EQ(b.run("return document.querySelector(\"" + ours + " .backup .result input.key\").value;"), "qbkey1.secret-recovery");
  settle(b);
  b.type("#team-restore input[name=path]", "/mnt/usb/team/crew.qbbackup");
  settle(b);
  b.type("#team-restore input[name=key]", "qbkey1.secret-recovery");
  settle(b);
  b.click("#team-restore button");
  // The name comes from the team in the scripted answer, the second of the list, and not from the
  // path typed.
  ASSERT_TRUE(b.wait_until("document.querySelector('#team-restore .result').textContent === 'Restored Old crew.'"));

  // Leaving asks first: the last member is told that the team ends; Cancel keeps it.
  settle(b);
  b.click(solo + " button.leave");
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(ui_testing::dialog_words(b),
            Json({"Leave Solo?",
                  "Goes: You are its only member, so the team ends with you: nobody is left to sync with, and nobody can join it "
                  "any more, since it has no admin left to let people in. Its invite links stop working.",
                  "Stays: The learnings and files already on this device. The team stays listed here as one you left, until you "
                  "remove it from this device.",
                  "Cancel", "Leave team"}));
  b.click("dialog.confirm-dialog button.cancel");
  // The old dialog has to be gone before the next is opened, or the next wait for an open dialog
  // could be met by this one.
  ASSERT_TRUE(b.wait_until("!document.querySelector('dialog.confirm-dialog')"));
  // A member with another admin beside them leaves once they say so.
  b.click(ours + " button.leave");
  // Bob was made a plain member above, but the scripted list still calls him an admin, so the page
  // still lets this team be left.
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(b.text("dialog.confirm-dialog .goes"),
            "Goes: Your place in the team: this device stops syncing learnings and library files with its members. You can "
            "come back only with a new invite.");
  b.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'teams_leave')"));
  // Removing the team left before asks too.
  settle(b);
  b.click(left + " button.forget");
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(b.text("dialog.confirm-dialog h3"), "Remove Old crew from this device?");
  b.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'teams_forget')"));
  // The wait before this is met as soon as teams_forget is recorded. The list is read once more
  // after its answer, and settling lets that last call be recorded before the calls are compared.
  settle(b);
  nothing_injected(b);

  const std::string t = kTeam, l = kLeft;
  // The order matters as much as the content. Each change is followed by a fresh teams_list, even
  // the refused removal, while the invite, the refused join and the recovery key are not. The
  // single teams_leave names the first team, so the cancelled dialog for Solo sent nothing.
  EXPECT_EQ(calls(b), Json({
      "telemetry_panel {\"panel\":\"team\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "session {\"args\":{},\"name\":\"list\"}",
      "api {\"args\":{\"member_name\":\"Ann\",\"name\":\"Docs crew\"},\"name\":\"teams_create\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{\"role\":\"admin\",\"team\":\"" + t + "\"},\"name\":\"teams_invite\"}",
      "api {\"args\":{\"member\":\"m-bob\",\"role\":\"member\",\"team\":\"" + t + "\"},\"name\":\"teams_role\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{\"member\":\"m-bob\",\"team\":\"" + t + "\"},\"name\":\"teams_remove\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{},\"name\":\"teams_sync\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{\"link\":\"qb://team/broken\",\"member_name\":\"Ann\"},\"name\":\"teams_join\"}",
      "api {\"args\":{\"dir\":\"/mnt/usb/team\",\"team\":\"" + t + "\"},\"name\":\"teams_backup_set\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{\"team\":\"" + t + "\"},\"name\":\"teams_recovery_key\"}",
      "api {\"args\":{\"key\":\"qbkey1.secret-recovery\",\"path\":\"/mnt/usb/team/crew.qbbackup\"},\"name\":\"teams_restore\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{\"team\":\"" + t + "\"},\"name\":\"teams_leave\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}",
      "api {\"args\":{\"team\":\"" + l + "\"},\"name\":\"teams_forget\"}",
      "api {\"args\":{},\"name\":\"teams_list\"}"}));
}

TEST_F(TeamPages, LibraryPageRunsTheLibraryAndTeamCloudOperations) {
  std::string url = serve("data", "[sync]\nrelay = false\n", false);
  // The id and the title differ on purpose of the checks: the page must show the title and send
  // the id. The size of 2048 bytes has to read as 2.0 KB, and pending true as "Not uploaded yet".
  Json collections = {{"chunks", 42},
                      {"home", "/home/ann/.quillbarrow/library"},
                      {"collections", {{{"id", "design-notes"}, {"title", kMarkup}, {"author", "ann"},
                                        {"updated_at", "2026-12-15T12:00:00Z"}, {"files", 3}, {"bytes", 2048},
                                        {"source", "/home/ann/notes"}, {"pending", true}}}}};
  // Secrets arrive as an object that says whether one is stored, without its value. The other
  // settings arrive as plain strings, so the form has to treat the two kinds differently.
  Json settings = {{"QB_TEAM_ID", "crew"}, {"QB_USER_ID", "ann"}, {"QB_MEMORY_WORKER_URL", "https://worker.example"},
                   {"QB_MEMORY_TOKEN", {{"set", true}}}, {"LLM_PROVIDER", "openai"}, {"LLM_MODEL", kMarkup},
                   {"LLM_API_KEY", {{"set", false}}}, {"LLM_BASE_URL", ""}, {"EMBEDDER_PROVIDER", ""},
                   {"EMBEDDER_MODEL", ""}, {"EMBEDDER_API_KEY", {{"set", true}}}, {"EMBEDDER_BASE_URL", ""}};
  // The answer to saving carries a team id unlike the one typed, so the test can tell a form
  // refilled from the answer from one that kept its input.
  Json saved = settings;
  saved["QB_TEAM_ID"] = "docs-crew";
  UiDriver& b = browser(recording_bridge(
      {{"team:library_list", collections},
       {"team:team_get", {{"env_file", "/home/ann/.quillbarrow/memory/.env"}, {"settings", settings}}},
       {"team:team_set", {{"env_file", "/home/ann/.quillbarrow/memory/.env"}, {"settings", saved}}},
       {"team:library_add", {{"added", {{"collection", "specs"}, {"files", 4}, {"bytes", 3072}, {"newly_indexed", 4},
                                        {"chunks", 9}, {"skipped", {"big.bin: larger than 25 MB"}}}}, {"pushed", nullptr}}},
       {"team:library_search", {{"hits", {{{"collection", "design-notes"}, {"path", "a/b.md"}, {"start_line", 3},
                                           {"end_line", 9}, {"snippet", kMarkup}, {"score", 0.5}}}}}},
       {"team:library_read", {{"collection", "design-notes"}, {"path", "a/b.md"}, {"start_line", 3}, {"end_line", 9},
                              {"total_lines", 20}, {"text", std::string("line three\n") + kMarkup}}},
       {"team:library_remove", {{"error", "no collection design-notes in the library"}}},
       {"team:library_pull", {{"dest", "/tmp/out"}, {"written", 3}, {"unchanged", 0}, {"bytes_downloaded", 2048}}},
       {"team:library_sync", {{"pushed", {{"collections", {"design-notes"}}, {"blobs_uploaded", 2}, {"blobs_already_there", 1},
                                          {"indexes_uploaded", 1}, {"bytes_uploaded", 1536}, {"queued", Json::array()}}},
                              {"synced", {{"versions_seen", 2}, {"collections_updated", {"design-notes"}}, {"collections_removed", Json::array()},
                                          {"indexes_downloaded", 1}, {"errors", {kMarkup}}}}}},
       {"team:team_whoami", {{"error", "QB_MEMORY_WORKER_URL is not set"}}},
       {"team:team_members", {{"members", {{{"user", "bob"}, {"role", "member"}, {"added_by", "ann"},
                                            {"added_at", "2026-12-10T10:00:00Z"}}}}}},
       {"team:team_member_add", {{"replaced", false}, {"token", "tok-new-member"}}},
       {"team:team_member_remove", {{"removed", "bob"}}}}));
  b.go(url + "/#library");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));

  // A collection by its title alone, its counts in words; the forms pick it by its title.
  EXPECT_EQ(b.text("[data-collection=design-notes] .title"), kMarkup);
  // Checked inside the list alone, since the id is still present as the value of the options in
  // the forms.
  EXPECT_EQ(b.run("return document.querySelector('#collections').innerText.includes('design-notes');"), false);
  EXPECT_EQ(b.text("[data-collection=design-notes] .chip"), "Not uploaded yet");
  EXPECT_EQ(b.text("[data-collection=design-notes] p"), "3 files, 2.0 KB · by ann · 2026-12-15 12:00 · from /home/ann/notes");
  EXPECT_EQ(b.text("#library-home"), "Library folder: /home/ann/.quillbarrow/library · 42 search chunks");
  // Matches come in document order, so the single option of the pull form stands before the two of
  // the search form. The search form has an extra first choice that covers all collections.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#library-pull select option, #library-search select option')]"
                  ".map((o) => [o.value, o.textContent]);"),
            Json::array({Json::array({"design-notes", kMarkup}), Json::array({"", "All collections"}),
                         Json::array({"design-notes", kMarkup})}));
  // The settings: plain values as stored, secrets never filled in, only said to be set or not.
  EXPECT_EQ(b.run("const f = document.querySelector('#cloud-settings'); return ['QB_TEAM_ID', 'LLM_MODEL', 'QB_MEMORY_TOKEN', "
                  "'LLM_API_KEY'].map(k => [f.elements[k].type, f.elements[k].value, f.elements[k].placeholder]);"),
            Json({{"text", "crew", ""}, {"text", kMarkup, ""}, {"password", "", "set (leave blank to keep)"},
                  {"password", "", "not set"}}));
  nothing_injected(b);
  screenshot(b, "library.png");

  // A folder added, with the blank optional fields left out.
  settle(b);
  b.type("#library-add input[name=path]", "~/specs");
  settle(b);
  b.type("#library-add input[name=title]", "Specs");
  settle(b);
  b.click("#library-add button");
  ASSERT_TRUE(b.wait_until("document.querySelector('#library-add .result p')"));
  // The 3072 bytes read as 3.0 KB, and the skipped files are given as a count, not by name. A null
  // "pushed" is what brings the second line, that the folder stays on this device.
  EXPECT_EQ(b.text("#library-add .result"),
            "Added specs: 4 files, 3.0 KB, 4 newly indexed, 1 skipped.\nKept on this device (the team cloud is not set up).");

  // A search, and one hit's lines read.
  settle(b);
  b.type("#library-search input[name=query]", "layout grid");
  settle(b);
  b.click("#library-search button");
  ASSERT_TRUE(b.wait_until("document.querySelector('.hit')"));
  // A hit names its collection by id; the page turns design-notes into the title from the list it
  // has already loaded.
  EXPECT_EQ(b.text(".hit .title"), std::string(kMarkup) + " / a/b.md");
  EXPECT_EQ(b.text(".hit .snippet"), kMarkup);
  settle(b);
  b.click(".hit button.read-lines");
  // The element is in the hit before the lines arrive, so the wait is for its text and not for its
  // presence.
  ASSERT_TRUE(b.wait_until("document.querySelector('.hit pre.read').textContent !== ''"));
  EXPECT_EQ(b.run("return document.querySelector('.hit pre.read').textContent;"), std::string("line three\n") + kMarkup);

  // Removing asks first, naming what goes and what stays; then it is refused with the library's
  // own words, in a toast, and the list is read again.
  settle(b);
  b.click("[data-collection=design-notes] button.remove");
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  // The file count, size and source folder in the dialog come from the list entry, so no call is
  // made before the user confirms.
  EXPECT_EQ(ui_testing::dialog_words(b),
            Json({std::string("Remove “") + kMarkup + "” from the library?",
                  "Goes: Its 3 files (2.0 KB) in the library, and its search index. Where the team cloud is set up, the removal "
                  "goes there too, and teammates lose the collection at their next sync.",
                  "Stays: The folder it came from, /home/ann/notes, untouched.", "Cancel", "Remove collection"}));
  b.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(b.wait_until("document.querySelector('#toasts .toast .error')"));
  EXPECT_EQ(b.text("#toasts .toast .error"), "no collection design-notes in the library");

  // Copying out, and a sync whose download had an error.
  settle(b);
  // No collection is picked first: the form has one option, so the recorded call carries
  // design-notes.
  b.type("#library-pull input[name=dest]", "/tmp/out");
  settle(b);
  b.click("#library-pull button");
  // Waiting for the opening word, rather than for any text, holds until the final result is there.
  ASSERT_TRUE(b.wait_until("document.querySelector('#library-pull .result').textContent.startsWith('Wrote')"));
  EXPECT_EQ(b.text("#library-pull .result"), "Wrote 3 files into /tmp/out; 0 unchanged, 2.0 KB downloaded.");
  settle(b);
  b.click("#library-sync");
  ASSERT_TRUE(b.wait_until("document.querySelector('#collections .errors')"));
  // The upload line counts 2 uploaded blobs as files and leaves out the one already there; 1536
  // bytes read as 1.5 KB. The download line takes its numbers from the lengths of the updated and
  // removed lists, and each error gets a line of its own.
  EXPECT_EQ(b.text("#collections .result"), std::string("Uploaded 1 collection, 2 files, 1.5 KB.\n"
                                                        "1 collection updated, 0 removed, 1 index downloaded.\n") + kMarkup);

  // Saving the cloud settings sends all twelve; blank secrets keep the stored ones.
  settle(b);
  b.run("document.querySelector('#cloud-settings').elements.QB_TEAM_ID.value = 'Docs Crew';");
  settle(b);
  b.click("#save-cloud");
  ASSERT_TRUE(b.wait_until("document.querySelector('#cloud-settings .saved')"));
  // "Docs Crew" was entered, so finding docs-crew shows that the form was filled again from the
  // answer to team_set.
  EXPECT_EQ(b.run("return document.querySelector('#cloud-settings').elements.QB_TEAM_ID.value;"), "docs-crew");

  // The worker: who am I refused; a member added (token shown once), listed and removed.
  settle(b);
  b.click("#whoami");
  ASSERT_TRUE(b.wait_until("document.querySelector('#cloud-output .error')"));
  EXPECT_EQ(b.text("#cloud-output .error"), "QB_MEMORY_WORKER_URL is not set");
  settle(b);
  b.type("#cloud-add-member input[name=user]", "Bob");
  settle(b);
  b.click("#cloud-add-member input[name=admin]");
  settle(b);
  b.click("#cloud-add-member button");
  ASSERT_TRUE(b.wait_until("document.querySelector('#cloud-output input.token')"));
  EXPECT_EQ(b.text("#cloud-output p"), "Member added. Their token, shown only now:");
  EXPECT_EQ(b.run("return document.querySelector('#cloud-output input.token').value;"), "tok-new-member");
  settle(b);
  b.click("#cloud-members");
  ASSERT_TRUE(b.wait_until("document.querySelector('[data-user=bob]')"));
  // Bob was added with the admin box ticked, yet he is listed as a member, because the scripted
  // list is fixed. The tick itself is checked in the recorded team_member_add call.
  EXPECT_EQ(b.run("const m = document.querySelector('[data-user=bob]'); return [...m.querySelectorAll('.name, .chip, .detail')].map((e) => e.textContent);"),
            Json({"bob", "Member", "added by ann · 2026-12-10 10:00"}));
  settle(b);
  b.click("[data-user=bob] button.remove");
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(b.text("dialog.confirm-dialog .goes"),
            "Goes: Their member token: it no longer works, so they can no longer upload or download through the team cloud.");
  b.click("dialog.confirm-dialog button.confirm");
  // The first team_members call came from the button and the second follows the removal. It is
  // also the last call expected, so the record is complete once it is there.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.args.name === 'team_members').length === 2"));
  nothing_injected(b);

  // The form sends the team id as it was typed; turning it into docs-crew is left to whoever
  // answers.
  Json values = {{"QB_TEAM_ID", "Docs Crew"}, {"QB_USER_ID", "ann"}, {"QB_MEMORY_WORKER_URL", "https://worker.example"},
                 {"QB_MEMORY_TOKEN", ""}, {"LLM_PROVIDER", "openai"}, {"LLM_MODEL", kMarkup}, {"LLM_API_KEY", ""},
                 {"LLM_BASE_URL", ""}, {"EMBEDDER_PROVIDER", ""}, {"EMBEDDER_MODEL", ""}, {"EMBEDDER_API_KEY", ""},
                 {"EMBEDDER_BASE_URL", ""}};
  // The library list is read again after the add, the refused removal and the sync, but not after
  // a search, a read or a copy out. Saving is not followed by a second team_get. The team_set
  // entry is built with dump because the markup in it holds quotes that would need escaping.
  EXPECT_EQ(calls(b), Json({
      "telemetry_panel {\"panel\":\"library\"}",
      "team {\"args\":{},\"name\":\"library_list\"}",
      "team {\"args\":{},\"name\":\"team_get\"}",
      "session {\"args\":{},\"name\":\"list\"}",
      "team {\"args\":{\"path\":\"~/specs\",\"title\":\"Specs\"},\"name\":\"library_add\"}",
      "team {\"args\":{},\"name\":\"library_list\"}",
      "team {\"args\":{\"query\":\"layout grid\"},\"name\":\"library_search\"}",
      "team {\"args\":{\"collection\":\"design-notes\",\"end_line\":9,\"path\":\"a/b.md\",\"start_line\":3},\"name\":\"library_read\"}",
      "team {\"args\":{\"id\":\"design-notes\"},\"name\":\"library_remove\"}",
      "team {\"args\":{},\"name\":\"library_list\"}",
      "team {\"args\":{\"collection\":\"design-notes\",\"dest\":\"/tmp/out\"},\"name\":\"library_pull\"}",
      "team {\"args\":{},\"name\":\"library_sync\"}",
      "team {\"args\":{},\"name\":\"library_list\"}",
      "team " + Json({{"args", {{"values", values}}}, {"name", "team_set"}}).dump(),
      "team {\"args\":{},\"name\":\"team_whoami\"}",
      "team {\"args\":{\"admin\":true,\"user\":\"Bob\"},\"name\":\"team_member_add\"}",
      "team {\"args\":{},\"name\":\"team_members\"}",
      "team {\"args\":{\"user\":\"bob\"},\"name\":\"team_member_remove\"}",
      "team {\"args\":{},\"name\":\"team_members\"}"}));
}

// The Phone section against the real sync commands: each page's `api` calls go to its own
// `qb serve`, as the app hands `sync_*` names to the sync commands.
TEST_F(TeamPages, PhoneSectionPairsTwoDevicesThroughTheRealSyncCommands) {
  // An empty argument becomes null, the form in which the settings say that no phone web address
  // is set. alpha's page gets an address and so can show a link; beta's does not.
  const auto settings_of = [](const std::string& web) {
    return Json{{"sessions", Json::array()},
                {"settings", {{"mode", "terminal"}, {"theme", "system"}, {"permissions", "shadow"},
                              {"phone_web_url", web.empty() ? Json() : Json(web)}}}};
  };
  // Here the sync endpoint runs, since pairing goes through the servers. With the relay off in
  // both configs, the two have to reach each other directly.
  std::string url_a = serve("alpha", "[sync]\ndevice_name = \"alpha\"\nrelay = false\n", true);
  // beta's name, which alpha learns from beta itself, is markup.
  const std::string beta = "<b>beta</b><img src=x onerror=window.__pwned=1>";
  // The name is placed in a double-quoted TOML string, so this markup is written without double
  // quotes, unlike the one used for the scripted teams.
  std::string url_b = serve("beta", "[sync]\ndevice_name = \"" + beta + "\"\nrelay = false\n", true);
  // Forwarding covers the api calls alone. The session list still comes from the script, which is
  // how each page gets its phone web address.
  UiDriver& a = browser(recording_bridge({{"session:list", settings_of("http://127.0.0.1:5173/")}}, true));
  UiDriver& b = browser(recording_bridge({{"session:list", settings_of("")}}, true));
  const std::string devices = "return [...document.querySelectorAll('#devices .device')].map(d => "
                              "[...d.querySelectorAll('.name, .chip, .detail')].map((e) => e.textContent));";
  for (auto [page, url, self] : {std::tuple{&a, url_a, std::string("alpha")}, std::tuple{&b, url_b, beta}}) {
    page->go(url + "/#settings");
    // The phone section has a loaded mark of its own beside the page's, so both are awaited before
    // its devices are read.
    ASSERT_TRUE(page->wait_until("document.querySelector('#page').dataset.loaded === '1' && "
                                 "document.querySelector('#phone').dataset.loaded === '1'"));
    // The settings form in the main column, the paired devices beside it.
    EXPECT_EQ(page->run("return [document.querySelector('.columns > .main #settings') !== null, "
                        "document.querySelector('.columns > .side #phone') !== null, document.querySelector('#phone h3').textContent];"),
              Json({true, true, "Paired devices"}));
    // Before pairing, a device lists just itself, under the name from its config and with an empty
    // detail.
    EXPECT_EQ(page->run(devices), Json({{self, "This device", ""}}));
    EXPECT_EQ(page->text("#devices .hint"), "This computer is called “" + self +
                                                "”. To name it otherwise, set device_name under [sync] in config.toml in the "
                                                "data folder, then start the app again.");
  }

  // alpha shows a code (and, with a phone web address set, the link); beta pastes a wrong one first.
  a.click("#pair-phone");
  ASSERT_TRUE(a.wait_until("document.querySelector('#pairing input.code')"));
  // The server makes the code, so the test can't know it beforehand and takes it from alpha's page
  // to paste into beta's.
  const std::string code = a.run("return document.querySelector('#pairing input.code').value;");
  // The code follows the # of the link. Browsers don't send that part of an address to the web
  // server, so it stays with the page that opens the link.
  EXPECT_EQ(a.run("return document.querySelector('#pairing input.link').value;"), "http://127.0.0.1:5173/#pair=" + code);
  EXPECT_EQ(a.run("return document.querySelector('#pairing img.qr').naturalWidth >= 240;"), true);
  screenshot(a, "phone-code.png");
  b.type("#pair-join input[name=code]", "hello");
  b.click("#pair-join button");
  ASSERT_TRUE(b.wait_until("document.querySelector('#phone .note-line .error')"));
  EXPECT_EQ(b.text("#phone .note-line .error"), "not a pairing code");
  // The refused text is cleared first, or the real code would be typed after "hello".
  b.run("document.querySelector('#pair-join input[name=code]').value = '';");
  b.type("#pair-join input[name=code]", code);
  b.click("#pair-join button");
  // The long limit leaves time for two real processes to pair. On failure the message holds what
  // beta's page shows and what beta's server printed.
  ASSERT_TRUE(b.wait_until("document.querySelector('#pairing .saved')", std::chrono::seconds(90)))
      << b.run("return document.querySelector('#phone').innerText;") << servers[1]->output();
  // The earlier refusal must be gone once a pairing succeeds.
  EXPECT_EQ(b.text("#phone .note-line"), "");

  // Each lists the other: beta at once, alpha when its page is opened again. beta syncs with
  // alpha from its page.
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('#devices .device').length === 2"));
  // Sorting makes the check independent of the order on the page. The character < comes before
  // letters, so beta's name, which starts with it, stands first.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#devices .device .name')].map(n => n.textContent).sort();"),
            Json({beta, "alpha"}));
  b.click("#sync-devices");
  ASSERT_TRUE(b.wait_until("document.querySelector('#pairing').textContent === 'Synced with 1 device.'", std::chrono::seconds(90)))
      << b.run("return document.querySelector('#phone').innerText;");
  // alpha's page doesn't learn of the new device by itself, so it is loaded again. The bridge
  // script then runs anew and alpha's record of calls starts over.
  a.run("location.reload();");
  // While the page is being built, #phone may not exist yet. The ?. then gives undefined, so the
  // wait goes on instead of the script throwing.
  ASSERT_TRUE(a.wait_until("document.querySelector('#phone')?.dataset.loaded === '1'"));
  const Json rows = a.run("return [...document.querySelectorAll('#devices .device')].map(d => [d.querySelector('.name').textContent, "
                          "d.querySelector('.detail').textContent, !!d.querySelector('.error'), !!d.querySelector('button.revoke')]);");
  // The count is checked first because the loop would pass on an empty list, and it accepts the
  // two rows in either order.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  for (const auto& row : rows) {
    if (row[0] == "alpha") {
      EXPECT_EQ(row, Json({"alpha", "", false, false}));
    } else {
      EXPECT_EQ(row[0], beta);
      // The sync happened at the real time of the run, so the check stops at the first two digits
      // of the year.
      EXPECT_TRUE(row[1].get<std::string>().starts_with("last sync 20")) << row.dump();
      EXPECT_EQ(row[2], false) << row.dump();
      // A paired device can be unpaired, while alpha's own row above has no such button.
      EXPECT_EQ(row[3], true);
    }
  }
  screenshot(a, "phone-paired.png");

  // alpha unpairs beta, once asked; beta's next sync is refused by alpha.
  a.click("#devices button.revoke");
  ASSERT_TRUE(a.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(ui_testing::dialog_words(a),
            Json({"Unpair " + beta + "?",
                  "Goes: The pairing: " + beta + " can no longer sync with this computer, nor reach its sessions. To sync again "
                  "it must be paired anew.",
                  "Stays: Everything already synced, on both devices.", "Cancel", "Unpair"}));
  a.click("dialog.confirm-dialog button.confirm");
  // The unpaired device stays in the list, marked as revoked, with the time of unpairing in its
  // detail.
  ASSERT_TRUE(a.wait_until("document.querySelector('#devices [data-revoked=true]')"));
  EXPECT_TRUE(a.run("return document.querySelector('#devices [data-revoked=true] .detail').textContent;")
                  .get<std::string>()
                  .starts_with("unpaired 20"));
  b.click("#sync-devices");
  ASSERT_TRUE(b.wait_until("document.querySelector('#pairing .error')", std::chrono::seconds(90)));
  // beta still lists alpha and so tries to sync. The refusal is shown after the name of the device
  // it came from.
  EXPECT_TRUE(b.text("#pairing .error").starts_with("alpha: ")) << b.text("#pairing .error");
  EXPECT_NE(b.text("#pairing .error").find("not paired"), std::string::npos) << b.text("#pairing .error");
  // Failed attempts don't count towards the number, so the summary says 0 beside the error.
  EXPECT_EQ(b.text("#pairing p"), "Synced with 0 devices.");

  nothing_injected(a);
  // alpha got the markup name from beta through pairing, and beta draws it as its own name, so
  // both pages are checked.
  nothing_injected(b);

  // Only sync_* went to the servers; the pages asked for nothing else of the api.
  for (UiDriver* page : {&a, &b})
    for (const auto& call : page->run("return window.__calls.filter(c => c.cmd === 'api').map(c => c.args.name);"))
      EXPECT_TRUE(call.get<std::string>().starts_with("sync_")) << call;
}

}  // namespace
}  // namespace qb::desktop::team_pages
