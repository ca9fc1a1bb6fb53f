// The Sessions page's file area in the real desktop app under a virtual display, driven through
// its window by WebKit's WebDriver, with the fake `claude` as the agent: in a real session folder
// a file and a folder are created, the file is renamed into the folder, the folder goes to the
// Trash and a file is deleted for good, each checked on disk.
#include <gtest/gtest.h>

#include "desktop/session_page_fixtures.hpp"
#include "fakes/fake_agent.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;
namespace fs = std::filesystem;

class AppSessionFiles : public ui_testing::SessionsAppUi {
 protected:
  void SetUp() override {
    AppWindowUi::SetUp();
    if (IsSkipped()) return;
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    testing::write_file(dir / "work" / "old.txt", "old\n");
  }


  // Waits until the folder section lists exactly `names`. An entry still showing its rename form
  // has no name button and counts as no name: until the rename's listing replaces it, the rows
  // below it (the toolbar among them) are yet to move, and a click aimed at them could miss.
  bool wait_for_listing(const Json& names) {
    return ui->wait_until(
        "JSON.stringify([...document.querySelectorAll('.folder-entries .entry')].map(e => e.querySelector('button.name')?.textContent ?? null)) === " +
        Json(names.dump()).dump());
  }

  testing::FakeAgent agent{"[tui]\nprintln ready for work\n"};
};

TEST_F(AppSessionFiles, CreatesRenamesAndDeletesFilesOnDisk) {
  std::map<std::string, std::string> env = {{"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                                            {"XDG_DATA_HOME", (dir / "home" / ".local" / "share").string()}};
  for (const auto& [name, value] : agent.env()) env[name] = *value;
  UiDriver& app = start_app(env, "1400x1000");
  ASSERT_TRUE(open_sessions_page(agent.program(), "terminal"));

  // The agent in the work folder.
  ASSERT_FALSE(create_from_page("agent:", dir / "work").empty());
  const fs::path work = fs::canonical(dir / "work");

  app.click(".session-folder summary");
  ASSERT_TRUE(wait_for_listing({"old.txt"})) << page_text();

  // A file whose name is markup, and a folder.
  const std::string name = "<b>draft.md";
  app.type(".create-entry input[name=name]", name);
  app.click(".create-entry button[type=submit]");
  ASSERT_TRUE(wait_for_listing({name, "old.txt"})) << page_text();
  EXPECT_TRUE(fs::is_regular_file(work / name));
  EXPECT_EQ(fs::file_size(work / name), 0u);
  app.type(".create-entry input[name=name]", "plans");
  app.click(".create-entry input[name=dir]");
  app.click(".create-entry button[type=submit]");
  ASSERT_TRUE(wait_for_listing({"plans/", name, "old.txt"})) << page_text();
  EXPECT_TRUE(fs::is_directory(work / "plans"));

  // The same name again: the app's refusal, whole.
  app.type(".create-entry input[name=name]", "plans");
  app.click(".create-entry button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('.session-folder .message').textContent !== ''")) << page_text();
  EXPECT_EQ(app.text(".session-folder .message"), "plans already exists");

  // The file renamed into the folder.
  const std::string file_path = (work / name).string();
  app.click(".entry[data-path='" + file_path + "'] button.rename");
  app.run("document.querySelector('.rename-entry input[name=to]').value = '';");
  app.type(".rename-entry input[name=to]", "plans/final.md");
  app.click(".rename-entry button[type=submit]");
  ASSERT_TRUE(wait_for_listing({"plans/", "old.txt"})) << page_text();
  EXPECT_FALSE(fs::exists(work / name));
  EXPECT_TRUE(fs::is_regular_file(work / "plans" / "final.md"));
  EXPECT_EQ(app.run("return document.querySelectorAll('#page b').length;"), 0);
  screenshot("app-session-folder.png");

  // The folder to the Trash, the old file deleted for good.
  app.run("document.querySelector(\".entry[data-path='" + (work / "plans").string() + "'] input.pick\").click();");
  app.click(".folder-delete button.trash");
  ASSERT_TRUE(wait_for_listing({"old.txt"})) << page_text();
  EXPECT_FALSE(fs::exists(work / "plans"));
  EXPECT_TRUE(fs::is_regular_file(dir / "home" / ".local" / "share" / "Trash" / "files" / "plans" / "final.md"));
  app.run("document.querySelector(\".entry[data-path='" + (work / "old.txt").string() + "'] input.pick\").click();");
  app.click(".folder-delete button.delete");
  app.click(".folder-delete button.confirm-delete");
  ASSERT_TRUE(app.wait_until("document.querySelector('.folder-entries .empty')")) << page_text();
  EXPECT_EQ(app.text(".folder-entries .empty"), "Nothing here.");
  EXPECT_FALSE(fs::exists(work / "old.txt"));
  EXPECT_FALSE(fs::exists(dir / "home" / ".local" / "share" / "Trash" / "files" / "old.txt"));
}

}  // namespace
}  // namespace qb::desktop
