// The rest of the Sessions page in headless chromium, served by `qb serve --static`, with the
// app's message handler replaced by the recording double: renaming, the history and its search,
// the file editor and the permissions overview. Each checks the exact calls sent, the replies as
// drawn, every refusal's whole text, and outside text shown as written.
#include <gtest/gtest.h>

#include "desktop/session_page_fixtures.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// Stands in for text from outside the app: titles, previews, file names, signatures, reasons.
// Expectations compare the drawn text with this same constant, so a page that parsed, stripped or
// escaped it twice would fail the comparison.
constexpr const char* kOutsideMarkup = ui_testing::kHostileMarkup;

// The folder is derived from the id, so "c1" lives in "/w/c1". Later expectations, such as the
// `cwd` sent with `permissions`, depend on that rule.
Json listed_session(const std::string& id, const std::string& title) {
  return {{"id", id},       {"title", title},    {"title_source", "folder"}, {"cwd", "/w/" + id},
          {"mode", "chat"}, {"status", "ready"}, {"agent", true},           {"shell", false}};
}

// One chat session "c1" in /w/c1, chosen at load; `more` adds or replaces replies.
Json one_session_replies(const Json& more) {
  // Keys are the request name with "session:" in front; the call log shows the bare name. These
  // are the replies the page gets while loading, before a test does anything.
  Json replies = {{"session:list", {{"sessions", {listed_session("c1", "First")}}, {"settings", {{"theme", "system"}}}, {"active", "c1"}}},
                  {"session:chat_log", {{"items", Json::array()}, {"truncated", false}}},
                  {"session:files", {{"files", Json::array()}}},
                  {"session:set_active", Json::object()},
                  {"session:engines", {{"engines", Json::array()}}},
                  {"session:agents", {{"agents", Json::array()}}}};
  // A key in `more` replaces the whole default reply; nothing is merged inside it. A test that
  // overrides "session:list" must therefore supply `sessions`, `settings` and `active` again.
  for (const auto& [key, value] : more.items()) replies[key] = value;
  return replies;
}

// Fixture for the tests below. A test builds its replies, calls `open_page`, notes `calls_now()`,
// acts on the page, then compares `calls_since` with the full expected list, so an extra, lost or
// reordered call fails it.
class SessionsPageMore : public ui_testing::SessionsPageUi {
 protected:
  // The Sessions page with the double answering `replies`, times drawn in UTC.
  UiDriver& open_page(const Json& replies) {
    // The order matters: the server gives the address, the browser must exist before its bridge
    // can be swapped, and the double must be in place before `go`, because the page starts asking
    // for sessions as it loads.
    std::string url = serve(dir / "data");
    // With the zone fixed, 1767323045 is drawn as "2026-01-02 03:04" on any machine; a local zone
    // would shift the expected strings.
    browser("1280,1000", {{"TZ", "UTC"}});
    swap_bridge(replies);
    ui->go(url + "/#sessions");
    // EXPECT rather than ASSERT, since gtest's fatal assertions return void and this function
    // returns a reference. After a timeout the test is marked failed but carries on.
    EXPECT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'"));
    // The `files` request belongs to loading the chosen session. Waiting for it keeps it out of
    // the calls a test counts from its own `calls_now()`. It shows that the request was made, not
    // that its reply has been drawn.
    EXPECT_TRUE(ui->wait_until("window.__calls.some(c => c.args.name === 'files')"));
    return *ui;
  }


  // Two checks: no element made from the markup is in the page, and no script set `__pwned`. The
  // second also catches a script that ran in an element since removed. Images with class
  // `file-image` are left out because the file viewer draws those itself. Call it last, when
  // everything has been drawn.
  void expect_no_markup_ran() {
    EXPECT_EQ(ui->run("return [document.querySelectorAll('#page img:not(.file-image), #page b, #page script').length, "
                      "window.__pwned === undefined];"),
              Json({0, true}));
  }
};

TEST_F(SessionsPageMore, RenamesTheChosenSession) {
  Json renamed = {{"sessions", {listed_session("c1", kOutsideMarkup)}}, {"settings", {{"theme", "system"}}}, {"active", "c1"}};
  // A "sequence" hands out its replies in order. The first list serves the page load and the
  // second the refresh after the rename; the first rename is refused and the second accepted.
  // Adding a step that asks for either means adding a reply at the right place.
  UiDriver& b = open_page(one_session_replies(
      {{"session:list", {{"sequence", {Json{{"sessions", {listed_session("c1", "First")}}, {"settings", Json::object()}, {"active", "c1"}},
                                       renamed}}}},
       {"session:rename", {{"sequence", {Json{{"error", "title is empty"}}, Json::object()}}}}}));
  size_t before = calls_now();
  // The form must start hidden, or the later wait for it to be hidden again would prove nothing
  // about the accepted rename.
  EXPECT_EQ(b.run("return document.querySelector('.rename-form').hidden;"), true);
  b.click("#session-detail button.rename");
  // The form starts from the current title.
  EXPECT_EQ(b.run("return document.querySelector('.rename-form input[name=title]').value;"), "First");

  // A blank title: the app's refusal, whole, and the form stays.
  set_value(".rename-form input[name=title]", "   ");
  // The page doesn't judge the title itself: the three blanks reach the app unchanged, as the call
  // log confirms, and the refusal comes from the reply.
  b.click(".rename-form button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail > .message').textContent !== ''"));
  EXPECT_EQ(b.text("#session-detail > .message"), "title is empty");
  EXPECT_EQ(b.run("return document.querySelector('.rename-form').hidden;"), false);

  // A title with markup and blanks around it goes as typed; the app's title is then shown.
  set_value(".rename-form input[name=title]", std::string("  ") + kOutsideMarkup + " ");
  b.click(".rename-form button[type=submit]");
  // The form closing and the new title appearing are waited for separately, because the title
  // comes from the `list` reply, which is asked for after the rename.
  ASSERT_TRUE(b.wait_until("document.querySelector('.rename-form').hidden"));
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail .session-title').textContent !== 'First'"));
  EXPECT_EQ(b.text("#session-detail .session-title"), kOutsideMarkup);
  EXPECT_EQ(b.text(".session[data-id=c1] .title"), kOutsideMarkup);
  // The accepted rename must also clear the earlier "title is empty", which would otherwise stand
  // beside the new title.
  EXPECT_EQ(b.run("return document.querySelector('#session-detail > .message').textContent;"), "");
  // Arguments are logged as compact JSON with their keys in alphabetical order. The second entry
  // is built with `dump()` so that quotes in the markup are escaped just as in the log. The final
  // `list {}` shows that the page fetches the title again rather than drawing what was typed.
  EXPECT_EQ(calls_since(before), (std::vector<std::string>{
                                     "rename {\"id\":\"c1\",\"title\":\"   \"}",
                                     "rename " + Json{{"id", "c1"}, {"title", std::string("  ") + kOutsideMarkup + " "}}.dump(),
                                     "list {}",
                                 }));
  expect_no_markup_ran();
}

TEST_F(SessionsPageMore, ShowsHistorySearchesItAndBringsASessionBack) {
  // 1767323045 is 2026-01-02T03:04:05Z.
  Json entries = {{"entries",
                   {{{"id", "c1"}, {"title", "First"}, {"cwd", "/w/c1"}, {"open", true}, {"status", "busy"},
                     {"last_active", 1767323045}, {"preview", kOutsideMarkup}, {"shell", false}, {"engine", nullptr}},
                    {{"id", "old"}, {"title", kOutsideMarkup}, {"cwd", "/w/<old>"}, {"open", false}, {"status", nullptr},
                     {"last_active", nullptr}, {"preview", nullptr}, {"shell", false}, {"engine", "kiro"}}}}};
  // The match counted in characters: the two emoji before it are one character each.
  Json hit = {{"id", "old"},  {"title", kOutsideMarkup},     {"cwd", "/w/<old>"},       {"engine", nullptr},
              {"last_active", 1767323045}, {"source", "reply"}, {"snippet", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 x NEEDLE <i>y</i>"},
              {"start", 5}, {"len", 6}};
  // `truncated` decides whether the summary ends with "stopped early, there may be more"; the
  // reply below has it false, so its summary stops after the time.
  Json found = {{"hits", {hit}}, {"scanned", 12}, {"truncated", true}, {"ms", 40}};
  Json nothing = {{"hits", Json::array()}, {"scanned", 3}, {"truncated", false}, {"ms", 1}};
  // Its title differs from the one in the history entry with the same id, so seeing "Back again"
  // proves the title came from the session list and not from the search hit.
  Json back = listed_session("old", "Back again");
  // Both list replies name "c1" as active. That "old" ends up chosen must therefore come from the
  // page acting on the reopen, not from the refreshed list.
  UiDriver& b = open_page(one_session_replies(
      {{"session:history", entries},
       {"session:history_search", {{"sequence", {found, nothing, found}}}},
       {"session:forget", {{"error", "no closed session old"}}},
       {"session:reopen", {{"session", back}}},
       {"session:list", {{"sequence", {Json{{"sessions", {listed_session("c1", "First")}}, {"settings", Json::object()}, {"active", "c1"}},
                                       Json{{"sessions", {listed_session("c1", "First"), back}}, {"settings", Json::object()}, {"active", "c1"}}}}}}}));
  size_t before = calls_now();

  // Opened: live sessions and closed ones with what is known of them.
  b.click("#session-history summary");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.history-entry').length === 2"));
  // The text of neighbouring elements runs together without a separator, hence "03:04/w/c1" and
  // "ReopenForget". The nulls exercise the fallbacks: no engine reads "Claude Code", no time reads
  // "no activity known", and a missing status or preview adds nothing.
  EXPECT_EQ(texts(".history-entry"),
            Json({std::string("First open · busy · Claude Code · 2026-01-02 03:04/w/c1") + kOutsideMarkup,
                  std::string(kOutsideMarkup) + " closed · kiro · no activity known/w/<old>ReopenForget"}));
  // An open session offers `open` and a closed one `reopen`, never both; offering `reopen` for a
  // live session would ask the app to bring back what is already there.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.history-entry')].map(e => "
                  "[e.dataset.id, e.dataset.open, !!e.querySelector('button.open'), !!e.querySelector('button.reopen')]);"),
            Json({{"c1", "true", true, false}, {"old", "false", false, true}}));

  // A search: the hit, where it was found, the match marked by characters; stopped early.
  b.type("#session-history input[name=query]", "needle");
  b.click("#session-history form button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.history-hit')"));
  // Start 5 and length 6 count characters: two emoji, a space, "x" and a space take 0 to 4, so the
  // mark begins at "N". Slicing a JavaScript string directly would count each emoji as two units
  // and mark "x NEED" instead. The `<i>` in the snippet has to stay text.
  EXPECT_EQ(texts(".history-hit .title, .history-hit .meta, .history-hit .snippet, .history-hit mark"),
            Json({kOutsideMarkup, " Claude Code · 2026-01-02 03:04 · found in a reply", "/w/<old>",
                  "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 x NEEDLE <i>y</i>", "NEEDLE"}));
  EXPECT_EQ(b.text(".search-summary"), "1 found · 12 searched in 40 ms · stopped early, there may be more");

  // Forgetting asks first; refused, the app's words, whole.
  b.click(".history-hit button.forget");
  // The `open` attribute tells a dialog being shown from one merely present in the page.
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(b.text("dialog.confirm-dialog .goes"), std::string("Goes: “") + kOutsideMarkup + "” leaves History: it can no longer be opened again from here.");
  b.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-history .message').textContent !== ''"));
  EXPECT_EQ(b.text("#session-history .message"), "no closed session old");

  // A search that finds nothing.
  set_value("#session-history input[name=query]", "  other ");
  b.click("#session-history form button[type=submit]");
  // The summary of the previous search is still there, so waiting for the element alone would pass
  // at once. Waiting for a leading "0" makes sure the new result has been drawn.
  ASSERT_TRUE(b.wait_until("document.querySelector('.search-summary').textContent.startsWith('0')"));
  EXPECT_EQ(texts("#session-history .history li"), Json({"Nothing found."}));
  EXPECT_EQ(b.text(".search-summary"), "0 found · 3 searched in 1 ms");

  // Brought back: listed, chosen, and the search run again.
  set_value("#session-history input[name=query]", "needle");
  b.click("#session-history form button[type=submit]");
  // The search before this one left no hits, so a `.history-hit` can only come from the new reply.
  ASSERT_TRUE(b.wait_until("document.querySelector('.history-hit')"));
  b.click(".history-hit button.reopen");
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail').dataset.id === 'old'"));
  // Counts the three submitted searches plus the one the page repeats after reopening. That repeat
  // is the last expected call, so comparing the log without this wait could come too early.
  ASSERT_TRUE(wait_for_calls("history_search", 4));
  EXPECT_EQ(b.text(".session[aria-current=true] .title"), "Back again");
  // The order is part of the check. `history {}` comes first because opening the section fetches
  // it. After `reopen` the list is refreshed before the session is made active and its chat and
  // files are loaded, and the search is repeated last. Blanks in "  other " are sent as typed.
  EXPECT_EQ(calls_since(before), (std::vector<std::string>{
                                     "history {}",
                                     "history_search {\"query\":\"needle\"}",
                                     "forget {\"id\":\"old\"}",
                                     "history_search {\"query\":\"  other \"}",
                                     "history_search {\"query\":\"needle\"}",
                                     "reopen {\"id\":\"old\"}",
                                     "list {}",
                                     "set_active {\"id\":\"old\"}",
                                     "chat_log {\"id\":\"old\"}",
                                     "files {\"id\":\"old\"}",
                                     "history_search {\"query\":\"needle\"}",
                                 }));
  screenshot("sessions-history.png");
  expect_no_markup_ran();
}

TEST_F(SessionsPageMore, OpensEditsAndSavesAFile) {
  // The markup and the final newline must both come through: the editor's value is compared with
  // this exact string, so trimming or parsing would show.
  const std::string text = std::string(kOutsideMarkup) + "\nsecond line\n";
  // `display` is what the list and heading show, while `path` is what requests carry. Making them
  // differ here reveals any place that uses one for the other.
  Json touched = {{"path", "/w/c1/notes.md"}, {"display", kOutsideMarkup}, {"read", true}, {"edited", false},
                  {"written", false}, {"referred", false}, {"exists", true}, {"git", nullptr}};
  // The version is the base the first save must send back. Though its kind is "markdown", the file
  // is expected in the editor as source text.
  Json markdown = {{"path", "/w/c1/notes.md"}, {"display", kOutsideMarkup}, {"language", "md"},
                   {"content", {{"kind", "markdown"}, {"text", text}, {"truncated", false}}},
                   {"diff", {{"source", "working"}, {"text", "-old\n+<b>new</b>\n"}, {"truncated", false}}},
                   {"version", "h0000000000000001"}, {"readonly", nullptr}};
  // A reason in `readonly` locks the editor and is shown as written; `truncated` is separate and
  // adds the note that only the start is shown.
  Json outside = {{"path", "/etc/hosts"}, {"display", "/etc/hosts"}, {"language", nullptr},
                  {"content", {{"kind", "text"}, {"text", "127.0.0.1 localhost\n"}, {"truncated", true}}},
                  {"diff", nullptr}, {"version", nullptr},
                  {"readonly", "Outside this session's folder, so it can't be changed here."}};
  // `mime` and `data` are joined into the image's data URL, so the expected `src` below contains
  // both unchanged.
  Json picture = {{"path", "/w/c1/dot.png"}, {"display", "dot.png"}, {"language", "png"},
                  {"content", {{"kind", "image"}, {"mime", "image/png"}, {"data", "iVBORw0KGgo="}}},
                  {"diff", nullptr}, {"version", "h2"}, {"readonly", nullptr}};
  // A binary reply carries a size instead of content, and the page draws just that number: "Not
  // text: 2048 bytes."
  Json binary = {{"path", "/w/c1/a.bin"}, {"display", "a.bin"}, {"language", "bin"},
                 {"content", {{"kind", "binary"}, {"size", 2048}}}, {"diff", nullptr}, {"version", "h3"}, {"readonly", nullptr}};
  // The `file_view` replies follow the order in which the test opens files: notes, a refusal, the
  // outside file, the picture, the bytes. The saves go conflict, success, refusal. Moving a step
  // means moving its reply too.
  UiDriver& b = open_page(one_session_replies(
      {{"session:files", {{"files", {touched}}}},
       {"session:file_view", {{"sequence", {markdown, Json{{"error", "src/<b>x</b>.txt isn't there"}}, outside, picture, binary}}}},
       {"session:file_save",
        {{"sequence", {Json{{"saved", false}, {"conflict", "changed"}, {"version", "h0000000000000009"}},
                       Json{{"saved", true}, {"conflict", nullptr}, {"version", "h0000000000000002"}},
                       Json{{"error", "notes.md is read-only"}}}}}}}));
  // `open_page` waits for the `files` request, not for its result, so the list must be awaited
  // before its button can be clicked.
  ASSERT_TRUE(b.wait_until("document.querySelector('.session-files button.name')"));
  size_t before = calls_now();

  // A touched file opened from the list: its text in the editor as written, its changes beside.
  b.click(".session-files button.name");
  ASSERT_TRUE(b.wait_until("document.querySelector('textarea.file-text')"));
  EXPECT_EQ(b.run("return document.querySelector('textarea.file-text').value;"), text);
  EXPECT_EQ(texts(".file-view .file-name, .file-view .file-path, .file-diff summary, .file-diff pre"),
            Json({std::string(kOutsideMarkup) + " md", "/w/c1/notes.md", "Changes (working)", "-old\n+<b>new</b>\n"}));
  // The counterpart of the outside file further down: with `readonly` null the editor accepts
  // changes and no reason is drawn.
  EXPECT_EQ(b.run("return [document.querySelector('textarea.file-text').readOnly, !!document.querySelector('.file-view .readonly')];"),
            Json({false, false}));
  screenshot("sessions-file.png");

  // Saved over a change on disk: refused, then saved anyway.
  set_value("textarea.file-text", "");
  // The field was emptied just before, so this replaces the old text instead of adding to it.
  b.type("textarea.file-text", "edited <u>text</u>\n");
  b.click(".file-view button.save");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-status button.force')"));
  EXPECT_EQ(b.text(".file-status"), "The file changed on disk since it was opened. Save anyway Reload");
  // The conflict reply names version h0000000000000009, but the page must not adopt it: the forced
  // save still sends the opened version as `base`, now with `force` set, as the log shows.
  b.click(".file-status button.force");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-status').textContent === 'Saved.'"));
  // The next save names the version that the last one wrote; its refusal shown whole.
  b.click(".file-view button.save");
  // The text hasn't changed since the last save, yet the button still sends it. This time `base`
  // is h0000000000000002, taken from the successful reply; keeping the old one would name a
  // version already overwritten.
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-editor .message').textContent !== ''"));
  EXPECT_EQ(b.text(".file-editor .message"), "notes.md is read-only");
  // "Saved." has to go once a later save is refused, or the page would report success and failure
  // together.
  EXPECT_EQ(b.text(".file-status"), "");

  // Opened by a path: a refusal, then a file outside the folder (read-only), a picture, bytes.
  b.type(".open-file input[name=path]", "src/<b>x</b>.txt");
  b.click(".open-file button[type=submit]");
  // "notes.md is read-only" still stands in this field, so a test for any text would pass too
  // early; the prefix singles out the new refusal.
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-editor .message').textContent.startsWith('src')"));
  EXPECT_EQ(b.text(".file-editor .message"), "src/<b>x</b>.txt isn't there");
  // A failed open must not cost the user their work: the file already open and its edited text
  // stay.
  EXPECT_EQ(b.run("return document.querySelector('textarea.file-text').value;"), "edited <u>text</u>\n");
  set_value(".open-file input[name=path]", "/etc/hosts");
  b.click(".open-file button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-view').dataset.path === '/etc/hosts'"));
  EXPECT_EQ(texts(".file-view .file-name, .file-view .readonly, .file-view p.meta:not(.file-path)"),
            Json({"/etc/hosts", "Outside this session's folder, so it can't be changed here.", "Only the start of the file is shown."}));
  // Besides the locked text there is no save button at all, and the successful open has cleared
  // the refusal left by the previous one.
  EXPECT_EQ(b.run("return [document.querySelector('textarea.file-text').readOnly, !!document.querySelector('.file-view button.save'),"
                  " document.querySelector('.file-editor .message').textContent];"),
            Json({true, false, ""}));
  set_value(".open-file input[name=path]", "dot.png");
  b.click(".open-file button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('img.file-image')"));
  EXPECT_EQ(b.run("const i = document.querySelector('img.file-image'); return [i.getAttribute('src'), i.alt];"),
            Json({"data:image/png;base64,iVBORw0KGgo=", "dot.png"}));
  set_value(".open-file input[name=path]", "a.bin");
  b.click(".open-file button[type=submit]");
  // The path asked for is "a.bin", but the view is marked with the full path from the reply, so
  // the wait must use that form.
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-view').dataset.path === '/w/c1/a.bin'"));
  EXPECT_EQ(texts(".file-view p.meta:not(.file-path)"), Json({"Not text: 2048 bytes."}));

  // Opening from the list sends the file's full path, while the path form sends what was typed.
  // Plain saves carry no `force` key, so it appears once, after the conflict. Opening a file by
  // hand asks for nothing else, not even a fresh `files` list.
  EXPECT_EQ(calls_since(before),
            (std::vector<std::string>{
                "file_view {\"id\":\"c1\",\"path\":\"/w/c1/notes.md\"}",
                "file_save {\"base\":\"h0000000000000001\",\"id\":\"c1\",\"path\":\"/w/c1/notes.md\",\"text\":\"edited <u>text</u>\\n\"}",
                "file_save {\"base\":\"h0000000000000001\",\"force\":true,\"id\":\"c1\",\"path\":\"/w/c1/notes.md\",\"text\":\"edited <u>text</u>\\n\"}",
                "file_save {\"base\":\"h0000000000000002\",\"id\":\"c1\",\"path\":\"/w/c1/notes.md\",\"text\":\"edited <u>text</u>\\n\"}",
                "file_view {\"id\":\"c1\",\"path\":\"src/<b>x</b>.txt\"}",
                "file_view {\"id\":\"c1\",\"path\":\"/etc/hosts\"}",
                "file_view {\"id\":\"c1\",\"path\":\"dot.png\"}",
                "file_view {\"id\":\"c1\",\"path\":\"a.bin\"}",
            }));
  expect_no_markup_ran();
}

TEST_F(SessionsPageMore, TellsWhenTheOpenFileChangedOnDisk) {
  // Builds views of one file that differ just in text and version, so a reload can be told from
  // the first opening.
  auto view_of = [](const std::string& text, const std::string& version) {
    return Json{{"path", "/w/c1/a.txt"}, {"display", "a.txt"}, {"language", "txt"},
                {"content", {{"kind", "text"}, {"text", text}, {"truncated", false}}},
                {"diff", nullptr}, {"version", version}, {"readonly", nullptr}};
  };
  // The first version answer equals the opened "h1" and so means no change; the second, "h2",
  // differs and should bring up the notice.
  UiDriver& b = open_page(one_session_replies(
      {{"session:file_view", {{"sequence", {view_of("one\n", "h1"), view_of("two\n", "h2")}}}},
       {"session:file_version", {{"sequence", {Json{{"version", "h1"}}, Json{{"version", "h2"}}}}}}}));
  size_t before = calls_now();
  b.type(".open-file input[name=path]", "a.txt");
  b.click(".open-file button[type=submit]");
  // The file must be open before the events are sent, since the version check concerns the open
  // file.
  ASSERT_TRUE(b.wait_until("document.querySelector('textarea.file-text')"));

  // The session's files changed but not this one: nothing to tell.
  app_event("session", {{"type", "files"}, {"id", "c1"}});
  // An unchanged file gives nothing to see, so the request itself is awaited. This also settles
  // the first event's calls before the next events are sent, keeping the log in a fixed order.
  ASSERT_TRUE(wait_for_calls("file_version", 1));
  // Another session's files: not looked at.
  app_event("session", {{"type", "files"}, {"id", "other"}});
  // This one changed: told, and reloaded on request.
  app_event("session", {{"type", "files"}, {"id", "c1"}});
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-status button.reload')"));
  EXPECT_EQ(b.text(".file-status"), "The file changed on disk since it was opened. Reload");
  b.click(".file-status button.reload");
  // The reload takes the second `file_view` reply. The doubled backslash lets JavaScript, not C++,
  // read the newline escape.
  ASSERT_TRUE(b.wait_until("document.querySelector('textarea.file-text').value === 'two\\n'"));
  EXPECT_EQ(b.text(".file-status"), "");
  // Two rounds of `files` and `file_version` for three events: the one for "other" left no trace.
  // The version checks and the reload use the full path from the reply, not the typed "a.txt".
  EXPECT_EQ(calls_since(before), (std::vector<std::string>{
                                     "file_view {\"id\":\"c1\",\"path\":\"a.txt\"}",
                                     "files {\"id\":\"c1\"}",
                                     "file_version {\"id\":\"c1\",\"path\":\"/w/c1/a.txt\"}",
                                     "files {\"id\":\"c1\"}",
                                     "file_version {\"id\":\"c1\",\"path\":\"/w/c1/a.txt\"}",
                                     "file_view {\"id\":\"c1\",\"path\":\"/w/c1/a.txt\"}",
                                 }));
}

TEST_F(SessionsPageMore, ShowsThePermissionsOverviewAndRevokes) {
  // The time has a fraction and an offset, unlike the Unix seconds used in the history, yet it
  // must be drawn in the same form: "2026-01-02 03:04".
  Json record = {{"always", true}, {"approvals", 3}, {"denials", 1}, {"last_approved_at", "2026-01-02T03:04:05.123+00:00"}};
  // The null time is drawn as a dash and `always` false as "no".
  Json fresh = {{"always", false}, {"approvals", 0}, {"denials", 2}, {"last_approved_at", nullptr}};
  Json entry = {{"answer", "allow"}, {"at", "2026-01-02T03:04:05+00:00"}, {"auto", nullptr}, {"grade", "G2"},
                {"project", "/w/c1"}, {"reason", kOutsideMarkup}, {"session", "c1"}, {"signature", "Bash(npm test)"},
                {"tool", "Bash"}, {"would", "ask"}};
  // `trusted` fills the block for the chosen session's folder and `projects` the list of all
  // folders, so "/w/c1" appears in both. "/w/empty" has no signatures and must still be listed.
  Json overview = {{"mode", "balanced"},
                   {"projects", {{"/w/c1", {{kOutsideMarkup, record}}}, {"/w/<other>", {{"Edit(*.md)", fresh}}}, {"/w/empty", Json::object()}}},
                   {"recent", {entry}},
                   {"stats", {{"G0", {{"answered", 0}, {"auto_allowed", 5}, {"false_allows", 0}, {"would_save", 0}}},
                              {"G2", {{"answered", 4}, {"auto_allowed", 0}, {"false_allows", 1}, {"would_save", 2}}}}},
                   {"trusted", {{kOutsideMarkup, record}}}};
  // The overview after a successful revocation: one folder is left and everything else is empty,
  // which brings out the text for each empty part.
  Json after = {{"mode", "balanced"}, {"projects", {{"/w/c1", Json::object()}}}, {"recent", Json::array()},
                {"stats", Json::object()}, {"trusted", Json::object()}};
  UiDriver& b = open_page(one_session_replies(
      {{"session:permissions", {{"sequence", {overview, after}}}},
       {"session:revoke_trust", {{"sequence", {Json{{"error", "nothing learned about Edit(*.md) there"}}, Json::object()}}}}}));
  size_t before = calls_now();

  // For the chosen session's folder first, then every folder; counts per grade; latest calls.
  b.click("#session-permissions summary");
  ASSERT_TRUE(b.wait_until("document.querySelector('.grading-mode')"));
  EXPECT_EQ(b.text(".grading-mode"), "Grading mode: Balanced (set in Settings, under Permission grading)");
  // Turns each matching row into its cells joined by "|". The heading over the Revoke buttons is
  // empty, so that row ends in a bare "|". The selector is passed as an argument, so quotes inside
  // it need no escaping.
  auto rows = [&](const std::string& css) {
    return ui->run("return [...document.querySelectorAll(arguments[0])].map(r => [...r.children].map(c => c.textContent).join('|'));",
                   Json::array({css}));
  };
  EXPECT_EQ(texts(".this-folder p.meta"), Json({"/w/c1"}));
  EXPECT_EQ(rows(".this-folder tr"),
            Json({"Signature|Approvals|Denials|Last approved|Always|", std::string(kOutsideMarkup) + "|3|1|2026-01-02 03:04|yes|Revoke"}));
  // The folders come in key order, not in the order written above: "<" sorts before "c", which
  // puts "/w/<other>" first.
  EXPECT_EQ(texts(".project h5"), Json({"/w/<other>", "/w/c1", "/w/empty"}));
  EXPECT_EQ(rows(".project[data-project='/w/<other>'] tbody tr"), Json({"Edit(*.md)|0|2|—|no|Revoke"}));
  EXPECT_EQ(texts(".project[data-project='/w/empty'] p"), Json({"Nothing learned."}));
  // The columns have their own order, unlike the keys of the reply. Distinct numbers in G2 expose
  // a swap: 4 answered, 2 would save, 1 false allow, 0 auto-allowed.
  EXPECT_EQ(rows(".grade-stats tr"), Json({"Grade|Answered|Would save|False allows|Auto-allowed", "G0|0|0|0|5", "G2|4|2|1|0"}));
  // `would` fills the column named after the current mode, and a null `auto` is drawn as a dash
  // under "Without asking".
  EXPECT_EQ(rows(".recent-grades tr"),
            Json({"Time|Tool|Signature|Grade|Reason|Balanced would|Without asking|Answer|Project|Session",
                  std::string("2026-01-02 03:04|Bash|Bash(npm test)|G2|") + kOutsideMarkup + "|ask|—|allow|/w/c1|c1"}));
  screenshot("sessions-permissions.png");

  // A refused revocation, whole; then one that goes through, and the overview again.
  b.click(".project[data-project='/w/<other>'] button.revoke");
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-permissions .message').textContent !== ''"));
  EXPECT_EQ(b.text("#session-permissions .message"), "nothing learned about Edit(*.md) there");
  b.click(".this-folder button.revoke");
  // The first overview had three folders, so a count of one shows that the second has been drawn.
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.project').length === 1"));
  // The texts come in page order: the chosen folder, the one remaining project, the counts per
  // grade, the latest calls.
  EXPECT_EQ(texts("#session-permissions .empty"), Json({"Nothing learned.", "Nothing learned.", "No graded calls yet.", "No graded calls yet."}));
  EXPECT_EQ(b.run("return document.querySelector('#session-permissions .message').textContent;"), "");
  // A revocation names the folder its row belongs to, "/w/<other>" in the first case, while the
  // overview is asked for with the chosen session's folder. The refused one is not followed by a
  // new `permissions` request; the accepted one is.
  EXPECT_EQ(calls_since(before), (std::vector<std::string>{
                                     "permissions {\"cwd\":\"/w/c1\"}",
                                     "revoke_trust {\"cwd\":\"/w/<other>\",\"signature\":\"Edit(*.md)\"}",
                                     "revoke_trust " + Json{{"cwd", "/w/c1"}, {"signature", kOutsideMarkup}}.dump(),
                                     "permissions {\"cwd\":\"/w/c1\"}",
                                 }));
  expect_no_markup_ran();
}

}  // namespace
}  // namespace qb::desktop
