// The rest of the Sessions page in the real desktop app under a virtual display, driven through
// its window by WebKit's WebDriver, with the fake `claude` as the agent: a session in a new git
// worktree is renamed, a file of its worktree is opened, edited and saved to disk, and once closed
// the session is found by its new title in the history search.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/session_page_fixtures.hpp"
#include "fakes/fake_agent.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

class AppSessionsMore : public ui_testing::SessionsAppUi {
 protected:
  void SetUp() override {
    AppWindowUi::SetUp();
    if (IsSkipped()) return;
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    // A repository with one committed file, for the session's worktree.
    commit_repository(dir / "work", "notes.txt", "first line\n");
  }


  testing::FakeAgent agent{"[tui]\nprintln ready for work\n"};
};

TEST_F(AppSessionsMore, RenamesEditsAFileAndFindsTheSessionInHistory) {
  std::map<std::string, std::string> env = {{"CLAUDE_CONFIG_DIR", (dir / "claude").string()}};
  for (const auto& [name, value] : agent.env()) env[name] = *value;
  UiDriver& app = start_app(env, "1400x1000");
  ASSERT_TRUE(open_sessions_page(agent.program(), "terminal"));

  // The agent in a new worktree of the repository.
  const std::string id = create_from_page("worktree:", dir / "work");
  ASSERT_FALSE(id.empty());
  std::string worktree;
  Json listed = session_command("list", Json::object());
  for (const Json& s : listed["sessions"])
    if (s["id"] == id) worktree = s["cwd"].get<std::string>();
  ASSERT_FALSE(worktree.empty()) << listed.dump() << "\n" << page_text();
  ASSERT_NE(std::filesystem::path(worktree), dir / "work");

  // Renamed: the title the app keeps, on the page and in the list.
  app.click("#session-detail button.rename");
  app.run("document.querySelector('.rename-form input[name=title]').value = '';");
  app.type(".rename-form input[name=title]", "Quarterly <b>notes</b> ");
  app.click(".rename-form button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('#session-detail .session-title').textContent === 'Quarterly <b>notes</b>'"))
      << page_text();
  EXPECT_EQ(app.text(".session[data-id='" + id + "'] .title"), "Quarterly <b>notes</b>");

  // A file of the worktree opened by its path, edited and saved.
  app.type(".open-file input[name=path]", "notes.txt");
  app.click(".open-file button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('textarea.file-text')")) << page_text();
  EXPECT_EQ(app.run("return document.querySelector('textarea.file-text').value;"), "first line\n");
  app.run("document.querySelector('textarea.file-text').value = '';");
  app.type("textarea.file-text", "second version <i>here</i>");
  app.click(".file-view button.save");
  ASSERT_TRUE(app.wait_until("document.querySelector('.file-status').textContent === 'Saved.'")) << page_text();
  EXPECT_EQ(testing::read_file(std::filesystem::path(worktree) / "notes.txt"), "second version <i>here</i>");
  EXPECT_EQ(testing::read_file(dir / "work" / "notes.txt"), "first line\n");
  // The saved file is now one the session made.
  ASSERT_TRUE(app.wait_until("[...document.querySelectorAll('.session-files .file')].some(f => f.dataset.path.endsWith('/notes.txt'))"))
      << page_text();
  EXPECT_EQ(app.run("return document.querySelectorAll('#page b, #page i').length;"), 0);
  screenshot("app-sessions-file.png");

  // The history lists the live session under its new title.
  app.click("#session-history summary");
  ASSERT_TRUE(app.wait_until("document.querySelector('.history-entry')")) << page_text();
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.history-entry')].map(e => [e.dataset.id, e.dataset.open, "
                    "e.querySelector('.title').textContent, e.querySelector('.cwd').textContent]);"),
            Json({{id, "true", "Quarterly <b>notes</b>", worktree}}));

  // The transcript Claude Code keeps for the session, then the session closed.
  testing::write_file(dir / "claude" / "projects" / "work" / (id + ".jsonl"),
                      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"tidy the notes\"}}\n");
  app.click(".session[data-id='" + id + "'] button.close");
  app.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(app.wait_until("!document.querySelector(\".session[data-id='" + id + "']\")"));

  // Found in the history by a word of its new title, in any letter case.
  // (Sent with the Enter key, U+E007 to WebDriver: the page is still settling after the close,
  // so a click could miss.)
  app.type("#session-history input[name=query]", "quarterly\xEE\x80\x87");
  ASSERT_TRUE(app.wait_until("document.querySelector('.history-hit')", std::chrono::seconds(30))) << page_text();
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.history-hit')].map(h => [h.dataset.id, h.dataset.source, "
                    "h.querySelector('.title').textContent, h.querySelector('.snippet').textContent, h.querySelector('mark').textContent]);"),
            Json({{id, "title", "Quarterly <b>notes</b>", "Quarterly <b>notes</b>", "Quarterly"}}));
  // Only the time taken varies.
  EXPECT_TRUE(std::regex_match(app.text(".search-summary"), std::regex("1 found · 1 searched in [0-9]+ ms")))
      << app.text(".search-summary");
  screenshot("app-sessions-history.png");
}

}  // namespace
}  // namespace qb::desktop
