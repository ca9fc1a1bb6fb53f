// The Sessions page's file area in headless chromium, served by `qb serve --static`, with the
// app's message handler replaced by the recording double: the folder browser, the search of the
// touched files, and creating, renaming, deleting, uploading and importing. Each checks the exact
// calls sent, the replies as drawn, every refusal's whole text, and outside names shown as written.
#include <gtest/gtest.h>

#include "desktop/session_page_fixtures.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

constexpr const char* kHostileText = ui_testing::kHostileMarkup;
// Markup that a file name can hold: no slash.
constexpr const char* kHostileName = "<img src=x onerror=\"window.__pwned=1\"><b>bold.txt";
// 2026-01-02 03:04:05 UTC in milliseconds.
constexpr uint64_t kModified = 1767323045000;

Json folder_entry(const std::string& name, bool dir, const Json& more = Json::object()) {
  Json entry = {{"name", name},         {"path", "/w/c1/" + name}, {"dir", dir},      {"link", false}, {"size", dir ? 0 : 12},
                {"modified", kModified}, {"git", nullptr},           {"changed", false}, {"ignored", false}};
  for (const auto& [key, value] : more.items()) entry[key] = value;
  return entry;
}

Json listing_of(const std::string& path, const std::string& display, const Json& entries, uint64_t more = 0) {
  return {{"path", path}, {"display", display}, {"entries", entries}, {"more", more}};
}

// The session folder /w/c1 holding a changed folder src, a file with a hostile name, a link and
// an ignored file.
Json root_listing() {
  return listing_of("/w/c1", ".",
                    {folder_entry("src", true, {{"changed", true}}),
                     folder_entry(kHostileName, false, {{"git", "??"}}),
                     folder_entry("latest", false, {{"link", true}, {"size", 3}}),
                     folder_entry("build.log", false, {{"ignored", true}, {"modified", 0}})},
                    2);
}

// One chat session "c1" in /w/c1, chosen at load; `more` adds or replaces replies.
Json files_page_replies(const Json& more) {
  Json listed = {{"id", "c1"},      {"title", "First"},  {"title_source", "folder"}, {"cwd", "/w/c1"},
                 {"mode", "chat"}, {"status", "ready"}, {"agent", true},           {"shell", false}};
  Json replies = {{"session:list", {{"sessions", {listed}}, {"settings", {{"theme", "system"}}}, {"active", "c1"}}},
                  {"session:chat_log", {{"items", Json::array()}, {"truncated", false}}},
                  {"session:files", {{"files", Json::array()}}},
                  {"session:set_active", Json::object()},
                  {"session:engines", {{"engines", Json::array()}}},
                  {"session:agents", {{"agents", Json::array()}}},
                  {"session:dir_list", root_listing()}};
  for (const auto& [key, value] : more.items()) replies[key] = value;
  return replies;
}

class SessionFilesPage : public ui_testing::SessionsPageUi {
 protected:
  // The Sessions page with the double answering `replies`, times drawn in UTC.
  UiDriver& open_page(const Json& replies) {
    std::string url = serve(dir / "data");
    browser("1280,1100", {{"TZ", "UTC"}});
    swap_bridge(replies);
    ui->go(url + "/#sessions");
    EXPECT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'"));
    EXPECT_TRUE(ui->wait_until("window.__calls.some(c => c.args.name === 'files')"));
    return *ui;
  }

  // Opens the folder section and waits for its first listing.
  void open_folder() {
    ui->click(".session-folder summary");
    ASSERT_TRUE(ui->wait_until("document.querySelector('.session-folder').dataset.path === '/w/c1'"));
  }


  // Ticks the checkbox of the listed entry at `path`.
  void pick(const std::string& path) {
    ui->run("const box = [...document.querySelectorAll('.entry')].find(e => e.dataset.path === arguments[0]).querySelector('input.pick');"
            "box.click();",
            Json::array({path}));
  }

  // The folder's message line, once it says something.
  std::string folder_message() {
    EXPECT_TRUE(ui->wait_until("document.querySelector('.session-folder .message').textContent !== ''"));
    return ui->run("return document.querySelector('.session-folder .message').textContent;").get<std::string>();
  }

  void expect_no_markup_ran() {
    EXPECT_EQ(ui->run("return [document.querySelectorAll('#page img, #page b, #page script').length, window.__pwned === undefined];"),
              Json({0, true}));
  }
};

TEST_F(SessionFilesPage, BrowsesTheSessionFolder) {
  Json src = listing_of("/w/c1/src", "src", Json::array({folder_entry("lib", true, {{"path", "/w/c1/src/lib"}})}));
  Json lib = listing_of("/w/c1/src/lib", "src/lib", Json::array());
  Json text_view = {{"path", "/w/c1/latest"}, {"display", "latest"}, {"language", nullptr},
                    {"content", {{"kind", "text"}, {"text", "abc"}, {"truncated", false}}},
                    {"diff", nullptr}, {"version", "h1"}, {"readonly", nullptr}};
  UiDriver& b = open_page(files_page_replies(
      {{"session:dir_list",
        {{"sequence", {root_listing(), src, lib, Json{{"error", "src/<b>lib</b> isn't a folder"}}, root_listing(), root_listing()}}}},
       {"session:file_view", text_view}}));
  size_t before = calls_now();
  // Closed, the folder is not asked for.
  EXPECT_EQ(calls_since(before), std::vector<std::string>{});

  open_folder();
  EXPECT_EQ(texts(".folder-crumbs"), Json({"Session folder"}));
  EXPECT_EQ(texts(".entry button.name"), Json({"src/", kHostileName, "latest", "build.log"}));
  EXPECT_EQ(texts(".entry .meta"), Json({" changed · 2026-01-02 03:04", " ?? · 12 bytes · 2026-01-02 03:04",
                                         " link · 3 bytes · 2026-01-02 03:04", " ignored · 12 bytes"}));
  EXPECT_EQ(texts(".folder-entries .more"), Json({"2 more not shown."}));
  // Nothing picked: nothing to delete.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.folder-delete button')].map(x => x.disabled);"), Json({true, true}));
  screenshot("session-folder.png");

  // Into a folder and the one inside it, then back by the path shown above them.
  b.click(".entry[data-path='/w/c1/src'] button.name");
  ASSERT_TRUE(b.wait_until("document.querySelector('.session-folder').dataset.path === '/w/c1/src'"));
  b.click(".entry[data-path='/w/c1/src/lib'] button.name");
  ASSERT_TRUE(b.wait_until("document.querySelector('.session-folder').dataset.path === '/w/c1/src/lib'"));
  EXPECT_EQ(texts(".folder-crumbs"), Json({"Session folder / src / lib"}));
  EXPECT_EQ(texts(".folder-entries li"), Json({"Nothing here."}));
  // A refusal, whole; what was shown stays.
  b.click(".folder-crumbs button.crumb:nth-of-type(2)");
  EXPECT_EQ(folder_message(), "src/<b>lib</b> isn't a folder");
  EXPECT_EQ(b.run("return document.querySelector('.session-folder').dataset.path;"), "/w/c1/src/lib");
  b.click(".folder-crumbs button.crumb:nth-of-type(1)");
  ASSERT_TRUE(b.wait_until("document.querySelector('.session-folder').dataset.path === '/w/c1'"));
  EXPECT_EQ(b.run("return document.querySelector('.session-folder .message').textContent;"), "");

  // A file opens in the editor.
  b.click(".entry[data-path='/w/c1/latest'] button.name");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-view').dataset.path === '/w/c1/latest'"));
  // The session's files changed: the folder shown is listed again, and what was picked stays so.
  pick("/w/c1/latest");
  b.run("window.__picked = document.querySelector('.entry input.pick:checked');");
  app_event("session", {{"type", "files"}, {"id", "c1"}});
  ASSERT_TRUE(wait_for_calls("dir_list", 6));
  ASSERT_TRUE(wait_for_calls("file_version", 1));
  ASSERT_TRUE(b.wait_until("!document.contains(window.__picked)"));
  EXPECT_EQ(b.run("return [[...document.querySelectorAll('.entry input.pick:checked')].map(x => x.closest('.entry').dataset.path),"
                  " document.querySelector('.folder-delete button.trash').disabled];"),
            Json({Json::array({"/w/c1/latest"}), false}));

  EXPECT_EQ(calls_since(before), (std::vector<std::string>{
                                     "dir_list {\"id\":\"c1\"}",
                                     "dir_list {\"id\":\"c1\",\"path\":\"/w/c1/src\"}",
                                     "dir_list {\"id\":\"c1\",\"path\":\"/w/c1/src/lib\"}",
                                     "dir_list {\"id\":\"c1\",\"path\":\"src\"}",
                                     "dir_list {\"id\":\"c1\"}",
                                     "file_view {\"id\":\"c1\",\"path\":\"/w/c1/latest\"}",
                                     "files {\"id\":\"c1\"}",
                                     "dir_list {\"id\":\"c1\"}",
                                     "file_version {\"id\":\"c1\",\"path\":\"/w/c1/latest\"}",
                                 }));
  expect_no_markup_ran();
}

TEST_F(SessionFilesPage, SearchesTheTouchedFiles) {
  Json by_name = {{"hits",
                   {{{"path", "/w/c1/a/main.rs"}, {"display", "a/main.rs"}, {"line", nullptr}, {"text", nullptr}, {"start", 0}, {"len", 0}, {"column", 0}},
                    {{"path", "/w/c1/x.md"}, {"display", kHostileText}, {"line", nullptr}, {"text", nullptr}, {"start", 0}, {"len", 0}, {"column", 0}}}},
                  {"files", 2},
                  {"truncated", false}};
  // é, an emoji outside the Basic Multilingual Plane, then the match: 3 UTF-16 units before it.
  Json in_text = {{"hits",
                   {{{"path", "/w/c1/b.txt"}, {"display", "b.txt"}, {"line", 7}, {"text", "é\xF0\x9F\x98\x80x<b>y</b>"}, {"start", 3}, {"len", 1}, {"column", 3}}}},
                  {"files", 1},
                  {"truncated", true}};
  Json nothing = {{"hits", Json::array()}, {"files", 0}, {"truncated", false}};
  Json view = {{"path", "/w/c1/x.md"}, {"display", "x.md"}, {"language", "md"},
               {"content", {{"kind", "text"}, {"text", "x"}, {"truncated", false}}},
               {"diff", nullptr}, {"version", "h1"}, {"readonly", nullptr}};
  UiDriver& b = open_page(files_page_replies(
      {{"session:file_search", {{"sequence", {by_name, in_text, Json{{"error", "not a valid pattern: unclosed group"}}, nothing, by_name}}}},
       {"session:file_view", view}}));
  size_t before = calls_now();

  // By name.
  b.type(".file-search input[name=query]", "main");
  b.click(".file-search button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.file-hit').length === 2"));
  EXPECT_EQ(texts(".file-hit"), Json({"a/main.rs", kHostileText}));
  EXPECT_EQ(texts(".file-search-summary"), Json({"2 files"}));

  // Through the text, matching case, as a pattern: the match marked by its UTF-16 offsets.
  for (const char* flag : {"contents", "case", "regex"}) b.click(std::string(".file-search input[name=") + flag + "]");
  set_value(".file-search input[name=query]", " x ");
  b.click(".file-search button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-hit mark')"));
  EXPECT_EQ(texts(".file-hit .where, .file-hit .excerpt, .file-hit mark"),
            Json({"b.txt:7", "é\xF0\x9F\x98\x80x<b>y</b>", "x"}));
  EXPECT_EQ(texts(".file-search-summary"), Json({"1 match in 1 file · stopped early, there may be more"}));
  screenshot("session-file-search.png");

  // A refusal, whole, and no old hits beside it.
  set_value(".file-search input[name=query]", "(");
  b.click(".file-search button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.session-search .message').textContent !== ''"));
  EXPECT_EQ(texts(".session-search .message, .file-search-summary, .file-hits"), Json({"not a valid pattern: unclosed group", "", ""}));

  // Nothing found.
  set_value(".file-search input[name=query]", "zzz");
  b.click(".file-search input[name=regex]");
  b.click(".file-search button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-hits .empty')"));
  EXPECT_EQ(texts(".file-search-summary, .file-hits li"), Json({"0 matches in 0 files", "Nothing found."}));
  EXPECT_EQ(texts(".session-search .message"), Json({""}));

  // A hit opens its file.
  b.click(".file-search input[name=contents]");
  b.click(".file-search button[type=submit]");
  ASSERT_TRUE(wait_for_calls("file_search", 5));
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.file-hit').length === 2"));
  b.click(".file-hit[data-path='/w/c1/x.md'] button.name");
  ASSERT_TRUE(b.wait_until("document.querySelector('.file-view').dataset.path === '/w/c1/x.md'"));

  EXPECT_EQ(calls_since(before),
            (std::vector<std::string>{
                "file_search {\"case\":false,\"contents\":false,\"id\":\"c1\",\"query\":\"main\",\"regex\":false}",
                "file_search {\"case\":true,\"contents\":true,\"id\":\"c1\",\"query\":\" x \",\"regex\":true}",
                "file_search {\"case\":true,\"contents\":true,\"id\":\"c1\",\"query\":\"(\",\"regex\":true}",
                "file_search {\"case\":true,\"contents\":true,\"id\":\"c1\",\"query\":\"zzz\",\"regex\":false}",
                "file_search {\"case\":true,\"contents\":false,\"id\":\"c1\",\"query\":\"zzz\",\"regex\":false}",
                "file_view {\"id\":\"c1\",\"path\":\"/w/c1/x.md\"}",
            }));
  expect_no_markup_ran();
}

TEST_F(SessionFilesPage, CreatesRenamesAndDeletes) {
  const std::string hostile_path = std::string("/w/c1/") + kHostileName;
  UiDriver& b = open_page(files_page_replies(
      {{"session:file_create",
        {{"sequence", {Json{{"error", std::string("notes/") + kHostileName + " already exists"}},
                       Json{{"path", std::string("/w/c1/notes/") + kHostileName}}, Json{{"path", "/w/c1/docs"}}}}}},
       {"session:file_rename",
        {{"sequence", {Json{{"error", "a folder can't be moved into itself"}}, Json{{"path", "/w/c1/src/moved.txt"}}}}}},
       {"session:file_delete",
        {{"sequence", {Json{{"error", "couldn't move it to the Trash: no trash folder"}}, Json::object(), Json::object()}}}}}));
  open_folder();
  size_t before = calls_now();

  // A file and a folder made in the folder shown; a refusal first, whole, with the name kept.
  b.type(".create-entry input[name=name]", std::string("notes/") + kHostileName);
  b.click(".create-entry button[type=submit]");
  EXPECT_EQ(folder_message(), std::string("notes/") + kHostileName + " already exists");
  EXPECT_EQ(b.run("return document.querySelector('.create-entry input[name=name]').value;"), std::string("notes/") + kHostileName);
  b.click(".create-entry button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.create-entry input[name=name]').value === ''"));
  EXPECT_EQ(b.run("return document.querySelector('.session-folder .message').textContent;"), "");
  b.type(".create-entry input[name=name]", "docs");
  b.click(".create-entry input[name=dir]");
  b.click(".create-entry button[type=submit]");
  ASSERT_TRUE(wait_for_calls("file_create", 3));
  ASSERT_TRUE(b.wait_until("!document.querySelector('.create-entry input[name=dir]').checked"));

  // Renamed, or moved by a relative path; the form starts from the entry's name.
  b.click(".entry[data-path='" + hostile_path + "'] button.rename");
  ASSERT_TRUE(b.wait_until("document.querySelector('.rename-entry')"));
  EXPECT_EQ(b.run("return document.querySelector('.rename-entry input[name=to]').value;"), kHostileName);
  set_value(".rename-entry input[name=to]", "src/moved.txt");
  b.click(".rename-entry button[type=submit]");
  EXPECT_EQ(folder_message(), "a folder can't be moved into itself");
  b.click(".rename-entry button[type=submit]");
  ASSERT_TRUE(wait_for_calls("file_rename", 2));
  ASSERT_TRUE(b.wait_until("!document.querySelector('.rename-entry')"));
  // A rename given up sends nothing.
  b.click(".entry[data-path='/w/c1/latest'] button.rename");
  b.click(".rename-entry button.cancel");
  ASSERT_TRUE(b.wait_until("!document.querySelector('.rename-entry')"));

  // Two entries to the Trash: refused first, whole, then done.
  pick("/w/c1/src");
  pick(hostile_path);
  b.click(".folder-delete button.trash");
  EXPECT_EQ(folder_message(), "couldn't move it to the Trash: no trash folder");
  b.click(".folder-delete button.trash");
  ASSERT_TRUE(wait_for_calls("file_delete", 2));
  // For good only when asked once more; a cancel sends nothing.
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.folder-delete button:disabled').length === 2"));
  pick("/w/c1/build.log");
  b.click(".folder-delete button.delete");
  EXPECT_EQ(b.text(".folder-delete .question"), "Delete this entry for good? It can't be undone.");
  b.click(".folder-delete button.cancel");
  b.click(".folder-delete button.delete");
  screenshot("session-folder-delete.png");
  b.click(".folder-delete button.confirm-delete");
  ASSERT_TRUE(wait_for_calls("file_delete", 3));
  ASSERT_TRUE(wait_for_calls("dir_list", 6));

  const std::string listed = "dir_list {\"id\":\"c1\"}";
  EXPECT_EQ(calls_since(before),
            (std::vector<std::string>{
                "file_create " + Json{{"dir", false}, {"id", "c1"}, {"path", std::string("/w/c1/notes/") + kHostileName}}.dump(),
                "file_create " + Json{{"dir", false}, {"id", "c1"}, {"path", std::string("/w/c1/notes/") + kHostileName}}.dump(),
                listed,
                "file_create {\"dir\":true,\"id\":\"c1\",\"path\":\"/w/c1/docs\"}",
                listed,
                "file_rename " + Json{{"from", hostile_path}, {"id", "c1"}, {"to", "/w/c1/src/moved.txt"}}.dump(),
                "file_rename " + Json{{"from", hostile_path}, {"id", "c1"}, {"to", "/w/c1/src/moved.txt"}}.dump(),
                listed,
                "file_delete " + Json{{"id", "c1"}, {"paths", {"/w/c1/src", hostile_path}}, {"permanent", false}}.dump(),
                "file_delete " + Json{{"id", "c1"}, {"paths", {"/w/c1/src", hostile_path}}, {"permanent", false}}.dump(),
                listed,
                "file_delete {\"id\":\"c1\",\"paths\":[\"/w/c1/build.log\"],\"permanent\":true}",
                listed,
            }));
  expect_no_markup_ran();
}

// A change made here lists the folder twice, once for itself and once through the file watcher,
// in either order. What was picked when the change was asked for is let go; what the user picks
// after the first listing stays picked when the change's own listing comes late. A listing while
// an entry shows its rename form keeps the picks too.
TEST_F(SessionFilesPage, APickMadeAfterAChangeOutlivesItsLateListing) {
  UiDriver& b = open_page(files_page_replies({{"session:file_rename", Json{{"path", "/w/c1/renamed"}}}}));
  open_folder();
  pick("/w/c1/src");
  const std::string mark_shown = "window.__shown = document.querySelector('.entry');";
  const std::string listed_again = "!document.contains(window.__shown)";
  const std::string picks = "return [[...document.querySelectorAll('.entry input.pick:checked')].map(x => x.closest('.entry').dataset.path),"
                            " document.querySelector('.folder-delete button.trash').disabled];";

  b.click(".entry[data-path='/w/c1/latest'] button.rename");
  b.run(mark_shown);
  app_event("session", {{"type", "files"}, {"id", "c1"}});
  ASSERT_TRUE(b.wait_until(listed_again));
  EXPECT_EQ(b.run("return document.querySelector('.session-folder .message').textContent;"), "");
  EXPECT_EQ(b.run(picks), Json({Json::array({"/w/c1/src"}), false}));

  // The next listing asked for is held until the test lets it go.
  b.run("const qb = window.webkit.messageHandlers.qb; const answer = qb.postMessage;"
        "window.__held = null;"
        "qb.postMessage = (m) => m.cmd === 'session' && m.args.name === 'dir_list' && !window.__held"
        "  ? new Promise((done) => { window.__held = () => done(answer(m)); }) : answer(m);");
  b.click(".entry[data-path='/w/c1/latest'] button.rename");
  set_value(".rename-entry input[name=to]", "renamed");
  b.click(".rename-entry button[type=submit]");
  ASSERT_TRUE(b.wait_until("window.__held !== null"));  // the rename's own listing
  b.run(mark_shown);
  app_event("session", {{"type", "files"}, {"id", "c1"}});
  ASSERT_TRUE(b.wait_until(listed_again));  // the watcher's listing
  pick("/w/c1/build.log");
  b.run(mark_shown);
  b.run("window.__held();");
  ASSERT_TRUE(b.wait_until(listed_again));
  EXPECT_EQ(b.run(picks), Json({Json::array({"/w/c1/build.log"}), false}));
}

TEST_F(SessionFilesPage, UploadsAndImports) {
  const std::string hostile_upload = std::string("/w/c1/") + kHostileName;
  Json placed = {{"path", hostile_upload}, {"conflict", false}};
  Json taken = {{"path", nullptr}, {"conflict", true}};
  UiDriver& b = open_page(files_page_replies(
      {{"session:file_upload",
        {{"sequence", {placed, taken, Json{{"path", "/w/c1/notes 2.txt"}, {"conflict", false}},
                       Json{{"error", "too large to upload (10 MB at most)"}}}}}},
       {"session:file_import",
        {{"sequence", {Json{{"done", {{{"path", "/w/c1/report.pdf"}, {"conflict", false}}}}},
                       Json{{"done", Json::array()}},
                       Json{{"done", {taken}}},
                       Json{{"error", "/nowhere/<b>x</b> isn't there"}},
                       Json{{"done", {{{"path", "/w/c1/src 2"}, {"conflict", false}}}}}}}}}}));
  open_folder();
  size_t before = calls_now();

  // Two files picked in the page: one placed, one whose name is taken, then kept beside it.
  // Files given as [name, bytes], picked as the file chooser would.
  auto choose_files = [&](const Json& files) {
    b.run("const input = document.querySelector('.session-folder input[type=file]'); const picked = new DataTransfer();"
          "for (const [name, bytes] of arguments[0]) picked.items.add(new File([new Uint8Array(bytes)], name));"
          "input.files = picked.files; input.dispatchEvent(new Event('change'));",
          Json::array({files}));
  };
  choose_files(Json::array({Json::array({kHostileName, Json::array({0, 255, 10, 60})}),
                            Json::array({"notes.txt", Json::array({104, 101, 108, 108, 111})})}));
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.outcome').length === 2"));
  EXPECT_EQ(texts(".outcome"), Json({std::string(kHostileName) + " was placed at " + hostile_upload,
                                     "notes.txt: that name is taken here, so nothing was changed. Replace it Keep both"}));
  screenshot("session-folder-upload.png");
  b.click(".outcome.conflict button.keep-both");
  ASSERT_TRUE(b.wait_until("!document.querySelector('.outcome.conflict')"));
  EXPECT_EQ(texts(".outcome"), Json({std::string(kHostileName) + " was placed at " + hostile_upload,
                                     "notes.txt was placed at /w/c1/notes 2.txt"}));
  // A refused upload, whole; the files after it are not sent.
  ASSERT_TRUE(wait_for_calls("dir_list", 3));
  choose_files(Json::array({Json::array({"big.bin", Json::array({97})}), Json::array({"after.bin", Json::array({98})})}));
  EXPECT_EQ(folder_message(), "too large to upload (10 MB at most)");
  EXPECT_EQ(texts(".outcome"), Json::array());

  // Paths on this computer, each its own import: a blank line is passed over, a source without a
  // name of its own gets no line, a taken name is replaced on request.
  ASSERT_TRUE(wait_for_calls("dir_list", 4));
  set_value(".import-entries textarea", "/home/u/report.pdf\n\n/home/u/..\n/home/u/src\n");
  b.click(".import-entries button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.outcome').length === 2"));
  EXPECT_EQ(texts(".outcome"), Json({"/home/u/report.pdf was placed at /w/c1/report.pdf",
                                     "/home/u/src: that name is taken here, so nothing was changed. Replace it Keep both"}));
  EXPECT_EQ(b.run("return document.querySelector('.import-entries textarea').value;"), "");
  // The next reply of the double is a refusal: the retry says so and the question stays.
  b.click(".outcome.conflict button.replace");
  EXPECT_EQ(folder_message(), "/nowhere/<b>x</b> isn't there");
  EXPECT_EQ(texts(".outcome.conflict"), Json({"/home/u/src: that name is taken here, so nothing was changed. Replace it Keep both"}));
  b.click(".outcome.conflict button.replace");
  ASSERT_TRUE(b.wait_until("!document.querySelector('.outcome.conflict')"));
  EXPECT_EQ(texts(".outcome"), Json({"/home/u/report.pdf was placed at /w/c1/report.pdf", "/home/u/src was placed at /w/c1/src 2"}));
  ASSERT_TRUE(wait_for_calls("dir_list", 6));

  const std::string listed = "dir_list {\"id\":\"c1\"}";
  EXPECT_EQ(calls_since(before),
            (std::vector<std::string>{
                "file_upload " + Json{{"data", "AP8KPA=="}, {"id", "c1"}, {"path", hostile_upload}}.dump(),
                "file_upload {\"data\":\"aGVsbG8=\",\"id\":\"c1\",\"path\":\"/w/c1/notes.txt\"}",
                listed,
                "file_upload {\"data\":\"aGVsbG8=\",\"id\":\"c1\",\"on_conflict\":\"keep_both\",\"path\":\"/w/c1/notes.txt\"}",
                listed,
                "file_upload {\"data\":\"YQ==\",\"id\":\"c1\",\"path\":\"/w/c1/big.bin\"}",
                listed,
                "file_import {\"dir\":\"/w/c1\",\"id\":\"c1\",\"sources\":[\"/home/u/report.pdf\"]}",
                "file_import {\"dir\":\"/w/c1\",\"id\":\"c1\",\"sources\":[\"/home/u/..\"]}",
                "file_import {\"dir\":\"/w/c1\",\"id\":\"c1\",\"sources\":[\"/home/u/src\"]}",
                listed,
                "file_import {\"dir\":\"/w/c1\",\"id\":\"c1\",\"on_conflict\":\"replace\",\"sources\":[\"/home/u/src\"]}",
                "file_import {\"dir\":\"/w/c1\",\"id\":\"c1\",\"on_conflict\":\"replace\",\"sources\":[\"/home/u/src\"]}",
                listed,
            }));
  expect_no_markup_ran();
}

}  // namespace
}  // namespace qb::desktop
