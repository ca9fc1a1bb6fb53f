// Tabs coming and going: folders, titles, failed starts shown in the tab, the home-folder and
// trust questions with their answers, on-screen menu answers, closing into the recent list,
// reopening, and the state a fresh runtime loads.
#include <fstream>
#include <future>
#include <thread>

#include "platform/error.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/questions.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/errors.hpp"

namespace qb::session::runtime::test {
namespace {
using qb::testing::error_chain_of;
namespace fs = std::filesystem;

// Tabs get into the registry in two ways here. create_agent and the fixture's open_command and
// open_shell go through create_session, with its folder check, questions and start. add_tab puts a
// bare entry in the list, so tests of closing, reopening and saving depend on no program.
class Lifecycle : public RuntimeTest {
 protected:
  SessionInfo create_agent(const std::string& folder) {
    CreateArgs args;
    args.folder = folder;
    args.agent = true;
    return create_session(manager, args);
  }
  // Dereferences the lookup unchecked, so `id` must be a listed tab.
  std::optional<ScreenQuestion> prompt_of(const std::string& id) { return session_info(manager, id)->prompt; }
  // An agent tab listed without a program (as closing and reopening see it).
  void add_tab(const std::string& id, bool shell = false) {
    SessionInfo info;
    info.id = id;
    info.title = id;
    info.cwd = work.string();
    info.agent = !shell;
    info.shell = shell;
    auto lock = lock_registry(manager);
    manager->registry.sessions.emplace_back(info);
  }
  // Copies the ids under the lock, so a test can compare them after later calls have changed the
  // list. The most recently closed tab comes first.
  std::vector<std::string> recent_ids() {
    auto lock = lock_registry(manager);
    std::vector<std::string> out;
    for (const auto& r : manager->registry.recent) out.push_back(r.id);
    return out;
  }
};

TEST_F(Lifecycle, CheckFolderChoosesExpandsAndRefuses) {
  fs::create_directories(home / "src");
  std::ofstream(work / "file") << "x";
  // A blank folder counts as none given. With no default folder set, both fall back to HOME.
  EXPECT_EQ(check_folder(manager, std::string("  ")), home.string());
  EXPECT_EQ(check_folder(manager, std::nullopt), home.string());
  EXPECT_EQ(check_folder(manager, std::string("~/src")), (home / "src").string());
  EXPECT_EQ(check_folder(manager, std::string(" ~ ")), home.string());
  // A path that exists but is a regular file is refused with the same words as a missing one.
  EXPECT_EQ(error_chain_of([&] { check_folder(manager, (work / "file").string()); }),
            "folder does not exist: " + (work / "file").string());
  // The default folder is trimmed too, and comes before HOME when the folder given is blank.
  change_settings([&](model::Settings& s) { s.default_cwd = " " + work.string() + " "; });
  EXPECT_EQ(check_folder(manager, std::string("")), work.string());
  change_settings([&](model::Settings& s) { s.default_cwd.reset(); });
  // Without HOME the last fallback is the root, and "~/src" has nothing to expand to, so the error
  // shows it as typed.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(check_folder(manager, std::nullopt), "/");
  EXPECT_EQ(error_chain_of([&] { check_folder(manager, std::string("~/src")); }), "folder does not exist: ~/src");
}

TEST_F(Lifecycle, DisplayFolderNamesTheLastComponentOrHome) {
  // The title depends on HOME as well as on the path. A trailing slash is ignored, so "/home/ann/"
  // still equals HOME and gives "~", while "/work/app/" gives "app". The root has no last
  // component and stays "/".
  env.set("HOME", "/home/ann");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ann/", "~"}, {"/home/ann", "~"}, {"/home/ann/src/app", "app"}, {"/work/app/", "app"}, {"/", "/"}};
  for (const auto& [folder, title] : cases) EXPECT_EQ(display_folder(folder), title) << folder;
}

TEST_F(Lifecycle, CreatingInAFileListsNothing) {
  std::ofstream(work / "file") << "x";
  CreateArgs args;
  args.folder = (work / "file").string();
  args.shell = true;
  EXPECT_EQ(error_chain_of([&] { create_session(manager, args); }), "folder does not exist: " + (work / "file").string());
  // The folder is checked before the tab is listed, so a refused creation leaves no entry behind.
  EXPECT_TRUE(list_sessions(manager).empty());
}

TEST_F(Lifecycle, CustomCommandThatCannotStartLeavesARedLine) {
  // A command of nothing but spaces counts as empty. create_session still returns a listed tab,
  // with the failure as text in its terminal rather than as an exception.
  SessionInfo blank = open_command("Blank", "   ");
  EXPECT_EQ(session_info(manager, blank.id)->status, Status::exited);
  EXPECT_EQ(events.terminal_text(blank.id),
            "\x1b[31mCould not start custom command: custom command `Blank` is empty\x1b[0m\r\n");

  SessionInfo gone = open_command("Gone", "true");
  // The tab keeps the command's id, which now matches nothing in the settings. That is why the
  // message below names the id, while the one for the blank command names its label.
  change_settings([](model::Settings& s) { s.custom_commands.clear(); });
  // Unlike create_session, open_session throws the failure as well as writing it into the tab. The
  // check on the text uses ends_with, which leaves room for output from the first run.
  EXPECT_EQ(error_chain_of([&] { open_session(manager, gone.id); }),
            "custom command `" + *gone.custom_command + "` is no longer configured");
  EXPECT_TRUE(events.terminal_text(gone.id).ends_with(
      "\x1b[31mCould not start custom command: custom command `" + *gone.custom_command +
      "` is no longer configured\x1b[0m\r\n"));
  EXPECT_EQ(session_info(manager, gone.id)->status, Status::exited);
}

TEST_F(Lifecycle, HomeFolderQuestionWaitsUntilAnsweredAlways) {
  SessionInfo info = create_agent(home.string());
  EXPECT_EQ(info.status, Status::waiting);
  const ScreenQuestion expected = home_folder_question("Claude");
  EXPECT_EQ(prompt_of(info.id), expected);
  EXPECT_EQ(expected.detail,
            std::vector<std::string>{
                "Claude reads the folder it starts in. From your home folder that includes Documents, Downloads, "
                "your keys and every program's settings, and nothing asks you before it reads them. A project "
                "folder keeps it to that project."});
  // The comparison is exact, so an added, dropped or reordered event fails it. sessions_changed
  // has no id, but types() includes such events for any tab.
  EXPECT_EQ(events.types(info.id),
            (std::vector<std::string>{"status", "prompt", "status", "sessions_changed"}));

  // A second start asks again; "folder" leaves it pending.
  open_session(manager, info.id);
  EXPECT_EQ(prompt_of(info.id), expected);
  // This answer throws instead of starting anything, and the question must survive it so the user
  // can still choose another.
  EXPECT_EQ(error_chain_of([&] { answer_question(manager, info.id, "folder"); }),
            "open a project folder in a new tab instead");
  EXPECT_EQ(prompt_of(info.id), expected);

  // "always": saved, the start goes ahead (and fails here, shown in the tab).
  EXPECT_NE(error_chain_of([&] { answer_question(manager, info.id, "always"); }), qb::testing::kNoError);
  EXPECT_EQ(prompt_of(info.id), std::nullopt);
  EXPECT_TRUE(events.terminal_text(info.id).starts_with("\x1b[31mCould not start claude: "));
  std::ifstream saved(data / "sessions.json");
  // The file is searched as plain text, so the match also depends on the single space the writer
  // puts after the colon.
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("\"allow_home\": true"), std::string::npos) << text;
  // The saved answer covers later tabs as well: this one skips the question and goes straight to
  // the failing start. create_session returns it as exited, where answer_question above passed the
  // error on.
  SessionInfo second = create_agent(home.string());
  EXPECT_EQ(second.prompt, std::nullopt);
  EXPECT_EQ(second.status, Status::exited);
}

TEST_F(Lifecycle, TrustQuestionOnlyInChatModeAndDecliningLeavesANotice) {
  // The same folder in the mode the settings begin with raises no trust question. The difference
  // below therefore comes from the mode alone.
  SessionInfo terminal_tab = create_agent(work.string());
  EXPECT_EQ(terminal_tab.prompt, std::nullopt);

  change_settings([](model::Settings& s) { s.mode = Mode::chat; });
  SessionInfo info = create_agent(work.string());
  EXPECT_EQ(info.status, Status::waiting);
  ASSERT_TRUE(info.prompt);
  EXPECT_EQ(info.prompt->question, "Do you trust the files in this folder?");
  EXPECT_EQ(info.prompt->detail,
            (std::vector<std::string>{work.string(),
                                      "Claude will be able to read, edit and run files here. Only trust a folder "
                                      "whose code you created or know."}));
  EXPECT_EQ(info.prompt->options, (std::vector<QuestionOption>{{"1", "Yes, I trust this folder"}, {"2", "No, don't start"}}));

  // Answers are given by option id, not by label. Declining is a normal outcome: it throws
  // nothing, removes the question and leaves the tab exited.
  answer_question(manager, info.id, "2");
  EXPECT_EQ(session_info(manager, info.id)->status, Status::exited);
  EXPECT_EQ(prompt_of(info.id), std::nullopt);
  auto lock = lock_registry(manager);
  // `log` refers into the registry, so it is read only while the lock is held. The lock is let go
  // before open_session, which is given the manager and not the lock.
  const auto& log = require_session(manager->registry, info.id).chat_log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::get<ChatItem::Notice>(log[0].kind).text,
            "Not started: this folder isn't trusted. Restart to be asked again.");
  lock.unlock();
  // A refusal is not remembered, so restarting the tab asks the same question.
  open_session(manager, info.id);
  EXPECT_EQ(prompt_of(info.id)->question, "Do you trust the files in this folder?");
}

TEST_F(Lifecycle, TrustingAFolderThatIsGoneTrustsNothingElse) {
  change_settings([](model::Settings& s) { s.mode = Mode::chat; });
  const fs::path folder = work / "project";
  fs::create_directories(folder);
  SessionInfo info = create_agent(folder.string());
  ASSERT_TRUE(info.prompt);
  // The folder disappears between the question and its answer, so the answer has to check it again
  // and not rely on the check made at creation.
  fs::remove_all(folder);
  EXPECT_EQ(error_chain_of([&] { answer_question(manager, info.id, "1"); }), "folder does not exist: " + folder.string());
  // Home is what a blank or missing folder falls back to. A folder that has gone must not be
  // replaced by it, or the user would have trusted home without being asked.
  EXPECT_FALSE(session_folder_trusted(manager, home));
  EXPECT_FALSE(fs::exists(data / "trusted-folders.json"));
}

TEST_F(Lifecycle, TrustingStartsAndIsRemembered) {
  change_settings([](model::Settings& s) { s.mode = Mode::chat; });
  SessionInfo info = create_agent(work.string());
  // Trust is recorded even though the start that follows fails, so a failed start does not cost
  // the user the answer.
  EXPECT_NE(error_chain_of([&] { answer_question(manager, info.id, "1"); }), qb::testing::kNoError);
  EXPECT_TRUE(session_folder_trusted(manager, work));
  std::ifstream file(data / "trusted-folders.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The path is stored with links resolved. Comparing with the canonical form keeps this true when
  // the temporary folder itself is reached through a link.
  EXPECT_NE(text.find(fs::canonical(work).string()), std::string::npos);
  // The failed start shows as a chat notice.
  auto lock = lock_registry(manager);
  const auto& log = require_session(manager->registry, info.id).chat_log;
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::get<ChatItem::Notice>(log.back().kind).text.starts_with("Could not start claude: "));
}

TEST_F(Lifecycle, IsHomeFolderSeesThroughLinks) {
  // The link has a different path from HOME but leads to the same folder. Comparing the path text
  // alone would miss it and skip the home-folder question.
  fs::create_directory_symlink(home, work / "link");
  EXPECT_TRUE(is_home_folder(work / "link"));
  EXPECT_FALSE(is_home_folder(work));
}

TEST_F(Lifecycle, MenuAnswerMovesWithArrowsThenEntersAfterAPause) {
  SessionInfo info = open_command("Menu", kInputLogger);
  // The logger prints "listening" after it has switched the terminal to raw mode. Keys sent
  // earlier could be echoed, or have their CR turned into a newline, and the byte sequence below
  // would not match.
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  ASSERT_TRUE(events.wait_for_text(info.id, "listening"));
  {
    auto lock = lock_registry(manager);
    ScreenQuestion q;
    q.question = "Pick one";
    q.options = {{"a", "First"}, {"b", "Second"}, {"c", "Third"}};
    // The index counts from 0, so the highlight is on "c". Reaching "a" at index 0 takes 2 - 0 = 2
    // steps up, each sent as the three bytes 1b 5b 41.
    q.selected = 2;
    require_session(manager->registry, info.id).info.prompt = q;
  }
  // An unknown option id is refused and the question stays, since the next answer still finds it.
  EXPECT_EQ(error_chain_of([&] { answer_question(manager, info.id, "z"); }), "no option z");
  // Two arrows up, then CR, timed from the call.
  const int64_t sent = logger_clock_ms();
  answer_question(manager, info.id, "a");
  // The logger ends once it reads the CR, so the exit shows that the whole answer has arrived.
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  const int64_t cr = logged_time_of_last(events.terminal_text(info.id), {"1b", "5b", "41", "1b", "5b", "41", "0d"});
  ASSERT_GE(cr, 0);
  const int64_t cr_ms = cr - sent;
  // The lower bound proves the pause before Enter, the upper one that the answer is not held back
  // for long. Both times are cut to whole milliseconds, so the difference can be off by just under
  // one.
  EXPECT_GE(cr_ms, 55);
  EXPECT_LT(cr_ms, 1000);
}

TEST_F(Lifecycle, NothingToAnswerWithoutAQuestion) {
  SessionInfo info = open_shell();
  EXPECT_EQ(error_chain_of([&] { answer_question(manager, info.id, "1"); }), "nothing to answer");
  // An unknown tab gets its own message, so the caller can tell it from a tab with no question.
  EXPECT_EQ(error_chain_of([&] { answer_question(manager, "nope", "1"); }), "no session nope");
}

TEST_F(Lifecycle, ClosingKeepsOneRecentEntryPerAgentTabAtMost200) {
  // One more than the limit: tabs 0 to 200 are closed in turn, and the last close pushes out
  // tab-0, the oldest. That leaves tab-200 at the front and tab-1 at the back.
  for (int i = 0; i < 201; ++i) {
    add_tab("tab-" + std::to_string(i));
    close_session(manager, "tab-" + std::to_string(i));
  }
  std::vector<std::string> ids = recent_ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "tab-200");
  EXPECT_EQ(ids.back(), "tab-1");

  // The same id again: one entry, at the front.
  add_tab("tab-50");
  // tab-50 is still in the recent list from the loop. Closing it again moves that entry to the
  // front, so the list stays at 200 and nothing falls off the end.
  close_session(manager, "tab-50");
  ids = recent_ids();
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "tab-50");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "tab-50"), 1);

  // A shell tab is not remembered.
  add_tab("shell-tab", true);
  close_session(manager, "shell-tab");
  EXPECT_EQ(recent_ids().front(), "tab-50");
  // The shell tab did close even though it left no recent entry, so a second close finds no such
  // session.
  EXPECT_EQ(error_chain_of([&] { close_session(manager, "shell-tab"); }), "no session shell-tab");
}

TEST_F(Lifecycle, ReopenTakesTheEntryBackOnceAndLeavesOpenTabsAlone) {
  add_tab("a");
  add_tab("b");
  close_session(manager, "b");
  // Still open: returned as it is, the recent list untouched.
  EXPECT_EQ(reopen_session(manager, "a").id, "a");
  EXPECT_EQ(recent_ids(), std::vector<std::string>{"b"});
  // The entry moves from the recent list back to the open tabs under its old id. Afterwards the
  // recent list is empty and both tabs are open.
  SessionInfo back = reopen_session(manager, "b");
  EXPECT_EQ(back.id, "b");
  EXPECT_TRUE(back.agent);
  EXPECT_TRUE(recent_ids().empty());
  EXPECT_EQ(list_sessions(manager).size(), 2u);
  EXPECT_EQ(error_chain_of([&] { reopen_session(manager, "c"); }), "no session c");
}

// A slow disk holds up no session: while sessions.json is written, the registry lock is free for
// the others. The write here is one that fails (the file's place is a folder), and its report,
// made from inside the save, looks at the lock from another thread.
TEST_F(Lifecycle, TheRegistryIsFreeWhileSessionsJsonIsWritten) {
  // The fixture's manager uses the same data folder, so its sessions are shut down before another
  // one is loaded there.
  shutdown_sessions(manager);
  std::vector<std::string> reports;
  std::vector<bool> registry_free;
  LoadOptions options;
  options.report = [&](std::string_view line) {
    reports.emplace_back(line);
    // The attempt needs another thread, because trying a std::mutex the calling thread already
    // holds is undefined. try_to_lock records a held lock as false where a plain lock would hang,
    // and get() waits until the attempt has let go again.
    registry_free.push_back(std::async(std::launch::async, [&] {
                              std::unique_lock lock(manager->mutex, std::try_to_lock);
                              return lock.owns_lock();
                            }).get());
  };
  manager = load(std::move(options));
  add_tab("a");
  // A folder where the file belongs makes each write fail. add_tab saves nothing, so the two
  // reports come from the two calls that follow, neither of which throws.
  fs::create_directories(data / "sessions.json");
  set_active_session(manager, "a");
  close_session(manager, "a");
  EXPECT_EQ(registry_free, (std::vector<bool>{true, true}));
  const std::string report =
      "could not save sessions: writing " + (data / "sessions.json").string() + ": Is a directory (os error 21)\n";
  EXPECT_EQ(reports, (std::vector<std::string>{report, report}));
}

TEST_F(Lifecycle, AFreshRuntimeLoadsTheSavedStateStopped) {
  add_tab("kept");
  {
    auto lock = lock_registry(manager);
    require_session(manager->registry, "kept").engine_session = "engine-7";
    // The lock is handed over with the call, so the registry must not be touched through it
    // afterwards.
    save_sessions(manager, std::move(lock));
  }
  add_tab("closed");
  close_session(manager, "closed");
  set_active_session(manager, "kept");
  SessionInfo shell = open_shell();
  // The sessions are shut down before the manager is dropped, so what is loaded next can come only
  // from the data folder. While `manager` is null the fixture's destructor skips its own shutdown.
  shutdown_sessions(manager);
  manager = live::SessionManager(nullptr);

  manager = load();
  // Held to the end of the test, because `r` and `s` refer into the registry.
  auto lock = lock_registry(manager);
  live::SessionRegistry& r = manager->registry;
  ASSERT_EQ(r.sessions.size(), 2u);
  EXPECT_EQ(r.sessions[0].info.id, "kept");
  EXPECT_EQ(r.sessions[0].engine_session, "engine-7");
  EXPECT_EQ(r.sessions[1].info.id, shell.id);
  // The shell was running when it was saved, yet it comes back stopped and with no process, like
  // the tab that never had one.
  for (const live::LiveSession& s : r.sessions) {
    EXPECT_EQ(s.info.status, Status::stopped);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.process));
  }
  ASSERT_EQ(r.recent.size(), 1u);
  EXPECT_EQ(r.recent[0].id, "closed");
  EXPECT_EQ(r.active, "kept");
}

TEST_F(Lifecycle, SettingTheSameActiveTabWritesNothing) {
  add_tab("a");
  set_active_session(manager, "a");
  // The removed file serves as the probe: if the second call saved anything, it would be there
  // again.
  fs::remove(data / "sessions.json");
  set_active_session(manager, "a");
  EXPECT_FALSE(fs::exists(data / "sessions.json"));
  EXPECT_EQ(error_chain_of([&] { set_active_session(manager, "zz"); }), "no session zz");
}

}  // namespace
}  // namespace qb::session::runtime::test
