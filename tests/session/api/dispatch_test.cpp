// The session API through handle_session_command on a live registry: argument reading order and
// its errors, the lifecycle commands on real shell tabs, the chat log of transcripts within the
// budget, and the terminal commands.
#include "session/api/dispatch.hpp"

#include <fmt/format.h>

#include <fstream>

#include "platform/text/base64.hpp"
#include "session/api/chat_log.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/errors.hpp"

namespace qb::session::api {
namespace {
using qb::testing::error_chain_of;
using qb::testing::error_of;
using runtime::test::RuntimeTest;
namespace fs = std::filesystem;

// The registry, event recorder, environment and temporary folders (`manager`, `events`, `env`,
// `work`, `home`, `temp`) come from `RuntimeTest`; this class only shortens calls through the
// public entry point, so each test sees what a client would get.
class SessionApi : public RuntimeTest {
 protected:
  Json run(std::string_view name, const Json& args = Json::object()) { return handle_session_command(manager, name, args); }
  // Gives the outermost message only. Tests that care about the cause behind it use
  // `error_chain_of`, which joins the causes with ": ".
  std::string error(std::string_view name, const Json& args = Json::object()) {
    return error_of([&] { run(name, args); });
  }
  std::string new_shell() { return run("create_shell", {{"cwd", work.string()}})["session"]["id"]; }
};

TEST_F(SessionApi, TheTableHasFortyTwoCommandsAndNamesMatchExactly) {
  // A new command has to change this number and the test's name with it.
  EXPECT_EQ(session_command_names().size(), 42u);
  // The lookup neither folds case nor trims, and the message quotes the name as it came, so stray
  // blanks stay visible.
  for (std::string name : {"List", " list", "list ", ""})
    EXPECT_EQ(error(name), "unknown session command `" + name + "`") << name;
}

TEST_F(SessionApi, ArgumentsAreReadInTheCommandsOrder) {
  struct Case {
    const char* command;
    Json args;
    const char* message;
  };
  // The ids name no session, so a row that expects a `bad` message also shows that this argument
  // is read before the session is looked up. "no session x" means reading got that far: 65535
  // columns and 0 rows both fit a u16, so the resize row passes the reader, and `file_delete`
  // reports the session before it minds that `paths` is a string. A float is refused even when
  // whole, as 80.0 is.
  const Case cases[] = {
      {"close", {{"id", 5}}, "bad `id`"},
      {"send", Json::object(), "bad `id`"},
      {"send", {{"id", "x"}}, "bad `text`"},
      {"resize", {{"id", "x"}, {"cols", 80.0}, {"rows", 1}}, "bad `cols`"},
      {"resize", {{"id", "x"}, {"cols", 65536}, {"rows", 1}}, "bad `cols`"},
      {"resize", {{"id", "x"}, {"cols", -1}, {"rows", 1}}, "bad `cols`"},
      {"resize", {{"id", "x"}, {"cols", 65535}, {"rows", 0}}, "no session x"},
      {"history_search", {{"query", "q"}, {"limit", -1}}, "bad `limit`"},
      {"history_search", {{"query", "q"}, {"limit", 2.5}}, "bad `limit`"},
      {"history_search", {{"query", "q"}, {"limit", "10"}}, "bad `limit`"},
      {"respond", {{"id", "x"}, {"request_id", "r"}, {"decision", "maybe"}}, "bad `decision`"},
      {"set_settings", {{"settings", nullptr}}, "bad `settings`"},
      {"create_engine", {{"cwd", 3}}, "bad `cwd`"},
      {"revoke_trust", {{"signature", "s"}}, "bad `cwd`"},
      {"file_delete", {{"id", "x"}, {"paths", "a"}}, "no session x"},
      {"file_view", {{"id", "x"}}, "bad `path`"},
      {"dir_list", nullptr, "bad `id`"},
      {"dir_list", Json::array({"x"}), "bad `id`"},
  };
  // Many rows share a message, so a failure prints the command and its arguments to tell them
  // apart.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.message) << c.command << " " << c.args.dump();
  // The short message names the argument and the chain adds why. A wrong kind of value is an
  // "invalid type", while an integer of the right kind but out of range, such as 65536 = 2^16, is
  // an "invalid value".
  EXPECT_EQ(error_chain_of([&] { run("close", {{"id", 5}}); }), "bad `id`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_chain_of([&] { run("resize", {{"id", "x"}, {"cols", 65536}, {"rows", 1}}); }),
            "bad `cols`: invalid value: integer `65536`, expected u16");
}

TEST_F(SessionApi, ArgumentFreeCommandsAnswerWhateverTheArguments) {
  // Neither null nor an array has named members, so a command that tried to read an argument from
  // them would fail, as `dir_list` does above.
  for (const Json& args : {Json(nullptr), Json::array()}) {
    EXPECT_EQ(run("list", args)["sessions"], Json::array());
    EXPECT_TRUE(run("engines", args)["engines"].is_array());
    // The parentheses around the expected JSON are needed: the preprocessor splits macro arguments
    // at commas inside braces but not inside parentheses.
    EXPECT_EQ(run("history", args), (Json{{"entries", Json::array()}}));
    EXPECT_TRUE(run("agents", args)["agents"].is_array());
    EXPECT_TRUE(run("wake_info", args)["targets"].is_array());
  }
}

TEST_F(SessionApi, ShellTabsAreMadeRenamedClosedAndForgotten) {
  std::string id = new_shell();
  // Starting up raises events too. Waiting for ready keeps that status change from landing after
  // the `clear` below and being taken for an effect of the rename.
  ASSERT_TRUE(events.wait_for_status(id, Status::ready));
  run("set_active", {{"id", id}});
  Json listed = run("list");
  EXPECT_EQ(listed["active"], id);
  EXPECT_EQ(listed["sessions"][0]["shell"], true);
  EXPECT_FALSE(listed.contains("truncated"));

  // Both arguments are wrong here, and the blank title wins over the unknown session. A title of
  // blanks alone counts as empty.
  EXPECT_EQ(error("rename", {{"id", "nobody"}, {"title", "  "}}), "title is empty");
  events.clear();
  // The blanks around the title are trimmed before it is stored, so "  build  " is listed as
  // "build".
  EXPECT_EQ(run("rename", {{"id", id}, {"title", "  build  "}}), Json::object());
  // The rename raises one title event; the shell may still be drawing its prompt meanwhile
  // (pty events of its own).
  std::vector<std::string> raised = events.types(id);
  std::erase(raised, "pty");
  EXPECT_EQ(raised, (std::vector<std::string>{"title"}));
  EXPECT_EQ(run("list")["sessions"][0]["title"], "build");
  EXPECT_EQ(run("list")["sessions"][0]["title_source"], "manual");

  // Only closed sessions can be forgotten; a live id gets the same error as one that was never
  // known.
  EXPECT_EQ(error("forget", {{"id", id}}), "no closed session " + id);
  EXPECT_EQ(run("ensure", {{"id", id}}), Json::object());
  run("close", {{"id", id}});
  Json after = run("list");
  // Closing the active tab leaves no tab active rather than an id that no longer exists.
  EXPECT_EQ(after["active"], nullptr);
  // A shell tab is not kept among the closed sessions.
  EXPECT_EQ(run("history"), (Json{{"entries", Json::array()}}));
  EXPECT_EQ(error("forget", {{"id", id}}), "no closed session " + id);
}

// Closed sessions by their transcript's last activity (300, 200, then none), after the live ones.
TEST_F(SessionApi, HistoryPutsLiveSessionsFirstAndClosedOnesByActivity) {
  // Moves the transcript lookup into the temporary folder, so the user's own transcripts can't
  // give these ids a time or preview.
  env.set("CLAUDE_CONFIG_DIR", (temp / "claude").string());
  fs::create_directories(temp / "claude/projects/p");
  // The folder `p` has nothing to do with the session's `cwd`, yet the transcript is found, so it
  // is the file name that ties it to the session.
  auto transcript = [&](const std::string& id, int64_t seconds) {
    fs::path file = temp / "claude/projects/p" / (id + ".jsonl");
    // The stream is a temporary and closes at the end of this statement. It must be closed before
    // the time is set, or the late write would replace that time with the present.
    std::ofstream(file) << R"({"type":"user","message":{"role":"user","content":"fix the )" << id << R"("}})" << "\n";
    // `from_sys` is needed because the file clock may count from another epoch than Unix time.
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  };
  transcript("c200", 200);
  transcript("c300", 300);
  std::string live = new_shell();
  {
    // Holds the registry only while the closed sessions are put in; the block ends before the
    // history is asked for.
    auto lock = live::lock_registry(manager);
    // The order put in (200, none, 300) differs from the order expected, so the result can't pass
    // without sorting.
    for (std::string id : {"c200", "none", "c300"})
      manager->registry.recent.push_back({id, id, TitleSource::folder, work.string(), 1, true, {}, {}, {}, {}});
  }
  Json entries = run("history")["entries"];
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{live, "c300", "c200", "none"}));
  EXPECT_EQ(entries[0]["open"], true);
  // The entry is compared whole, so a new field has to be added here. `last_active` is the file's
  // time in Unix seconds and `preview` is the text of the user's message.
  EXPECT_EQ(entries[1], (Json{{"id", "c300"}, {"title", "c300"}, {"cwd", work.string()}, {"open", false},
                              {"status", nullptr}, {"last_active", 300}, {"preview", "fix the c300"},
                              {"shell", false}, {"engine", nullptr}}));
  // Without a transcript there is no time to sort by: the field is null and the entry goes last.
  EXPECT_EQ(entries[3]["last_active"], nullptr);
  EXPECT_EQ(run("forget", {{"id", "c200"}}), Json::object());
  // The live tab, c300 and none are left.
  EXPECT_EQ(run("history")["entries"].size(), 3u);
}

TEST_F(SessionApi, CreateCommandsCheckTheirNamesFirst) {
  EXPECT_EQ(error("create_agent", {{"agent", "  "}}), "no agent named");
  // Engine ids are case-sensitive: the known one is "claude".
  EXPECT_EQ(error("create_engine", {{"engine", "Claude"}}), "no coding agent called Claude");
  EXPECT_EQ(error("create_command", {{"id", "nope"}}), "no custom command called nope");
  // A command line of blanks counts as empty. The error names the command by its label, "Blank
  // one", and not by its id.
  change_settings([&](model::Settings& s) { s.custom_commands.push_back({"blank", "Blank one", "   ", std::nullopt}); });
  EXPECT_EQ(error("create_command", {{"id", "blank"}}), "custom command `Blank one` is empty");
  // None of the refused requests left a tab behind.
  EXPECT_EQ(run("list")["sessions"], Json::array());

  // A command's own folder serves when the request's is blank.
  change_settings([&](model::Settings& s) { s.custom_commands.push_back({"echo", "Echo", "echo hi", work.string()}); });
  Json made = run("create_command", {{"id", "echo"}, {"cwd", "  "}})["session"];
  EXPECT_EQ(made["cwd"], work.string());
  EXPECT_EQ(made["custom_command"], "echo");
}

TEST_F(SessionApi, EnginesListClaudeCodeFirstAndConfiguredOnesInPlace) {
  change_settings([&](model::Settings& s) {
    // "kiro" is also the id of a built-in engine and "mine" is not, which covers both ways a
    // configured engine enters the list.
    s.engines = {model::Engine{"kiro", "My Kiro", {"sh"}, {}, std::nullopt},
                 model::Engine{"mine", "Mine", {}, {}, std::nullopt}};
  });
  std::vector<std::string> ids, labels;
  // Kept in a variable because `["engines"]` refers into the answer: before C++23 a temporary
  // answer would be destroyed before the loop body ran.
  const Json listing = run("engines");
  for (const auto& e : listing["engines"]) {
    ids.push_back(e["id"]);
    labels.push_back(e["label"]);
  }
  // The configured "kiro" takes the built-in one's fourth place, though it comes first in the
  // settings, and brings its own label. The unknown "mine" goes to the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "antigravity", "opencode", "kiro", "codex", "grok", "mine"}));
  EXPECT_EQ(labels[3], "My Kiro");
  EXPECT_EQ(run("engines")["engines"][0], (Json{{"id", "claude"}, {"label", "Claude Code"}, {"installed", true}}));
}

TEST_F(SessionApi, SettingsAreReplacedAndAnsweredWithoutActive) {
  // Starts from the full current settings, because the command replaces them as a whole rather
  // than merging single fields.
  Json settings = run("list")["settings"];
  settings["theme"] = "dark";
  Json answer = run("set_settings", {{"settings", settings}});
  EXPECT_EQ(answer["settings"]["theme"], "dark");
  EXPECT_FALSE(answer.contains("active"));
  EXPECT_EQ(run("list")["settings"], answer["settings"]);
}

TEST_F(SessionApi, TerminalCommandsResizeAndSnapshot) {
  std::string id = new_shell();
  ASSERT_TRUE(events.wait_for_status(id, Status::ready));
  // The terminal echoes the typed line, which holds `$((6*7))`. Only the shell's own output can
  // hold "mark-42", so waiting for it proves that the command ran.
  run("write", {{"id", id}, {"data", "echo mark-$((6*7))\n"}});
  ASSERT_TRUE(events.wait_for_text(id, "mark-42"));
  Json snapshot = run("pty_snapshot", {{"id", id}});
  auto bytes = base64_decode(snapshot["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("mark-42"), std::string::npos);
  // The offset is the count of terminal bytes sent so far, the same as the events have delivered,
  // so a client can join later events to the snapshot without a gap or a repeat.
  EXPECT_EQ(snapshot["offset"].get<uint64_t>(), events.terminal_text(id).size());

  // The size is raised to at least 2 by 2 instead of being refused: 0 columns and 1 row both
  // become 2.
  run("resize", {{"id", id}, {"cols", 0}, {"rows", 1}});
  Json screen = run("pty_screen", {{"id", id}});
  EXPECT_EQ(screen["cols"], 2);
  EXPECT_EQ(screen["rows"], 2);
  // A shell has no chat, which gives an empty log and not an error.
  EXPECT_EQ(run("chat_log", {{"id", id}}), (Json{{"items", Json::array()}, {"truncated", false}}));
}

// Lines of 128 bytes, each an agent text naming its number: 4 MiB is 32,768 lines.
TEST_F(SessionApi, KiroTranscriptsAreReadWithinTheBudget) {
  fs::path dir = home / ".kiro/sessions/group/k1";
  fs::create_directories(dir);
  auto write_transcript = [&](size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
      // Doubled braces are literal ones in a format string. The number is padded to eight digits,
      // so 8193 reads "00008193".
      std::string line = fmt::format(R"({{"payload":{{"type":"assistant","operationType":"say","content":"{:08}"}}}})", i);
      // Blanks up to 127 bytes and the newline make 128. JSON allows blanks after a value, so the
      // padding doesn't change what is parsed.
      text += line + std::string(127 - line.size(), ' ') + "\n";
    }
    // Binary mode keeps the newline a single byte, on which the sums below depend.
    std::ofstream(dir / "messages.jsonl", std::ios::binary) << text;
  };
  auto text_of = [](const ChatItem& item) { return std::get<ChatItem::Text>(item.kind).text; };
  const TranscriptLocator kiro{CliEngine::kiro, "k1"};

  write_transcript(32768);  // exactly the budget: read whole
  auto whole = read_transcript_tail(kiro, kChatLogBudget);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  ASSERT_EQ(whole->items.size(), 32768u);
  EXPECT_EQ(text_of(whole->items.front()), "00000000");

  write_transcript(40960);  // 5 MiB: the last 4 MiB, less the line the cut fell on
  auto cut = read_transcript_tail(kiro, kChatLogBudget);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  ASSERT_EQ(cut->items.size(), 32767u);
  EXPECT_EQ(text_of(cut->items.front()), "00008193");
  // Without a budget the same file is read in full.
  EXPECT_EQ(read_transcript(kiro).size(), 40960u);

  // A missing transcript gives no value here, unlike a transcript without items; `read_transcript`
  // gives an empty list instead.
  EXPECT_FALSE(read_transcript_tail({CliEngine::kiro, "missing"}, kChatLogBudget));
  // From the `group` folder this path would lead to the transcript written above, so the empty
  // result shows that an id with path parts is not followed.
  EXPECT_TRUE(read_transcript({CliEngine::kiro, "../group/k1"}).empty());
  EXPECT_TRUE(read_transcript({CliEngine::antigravity, "nothing"}).empty());
}

// Restarts follow what changed: the session mode restarts every running agent tab, whether grading
// is "yolo" the ready ones only, anything else none; shells are never restarted.
TEST_F(SessionApi, SettingsChangesRestartOnlyTheAgentTabsTheyConcern) {
  // Puts a tab straight into the registry with no process behind it, so its status stays under the
  // test's control.
  auto add_tab = [&](const std::string& id, Status status, bool shell) {
    SessionInfo info;
    info.id = id;
    info.title = id;
    info.cwd = work.string();
    info.agent = !shell;
    info.shell = shell;
    info.status = status;
    auto lock = live::lock_registry(manager);
    manager->registry.sessions.emplace_back(info);
  };
  auto set_status = [&](const std::string& id, Status status) {
    auto lock = live::lock_registry(manager);
    live::find_session(manager->registry, id)->info.status = status;
  };
  // A restart raises a tab's generation, so comparing these lists tells which tabs were restarted.
  // The indexes follow the order of adding: 0 ready agent, 1 busy agent, 2 shell.
  auto generations = [&] {
    auto lock = live::lock_registry(manager);
    std::vector<uint64_t> out;
    for (const auto& s : manager->registry.sessions) out.push_back(s.generation);
    return out;
  };
  auto apply = [&](const std::function<void(model::Settings&)>& change) {
    // Changing a copy of the current settings makes the one changed field the only difference the
    // restart rule sees.
    model::Settings settings = settings_snapshot(manager);
    change(settings);
    try {
      apply_settings(manager, settings);
    } catch (const Error&) {  // the restarted tabs have no agent to start here
    }
    // The settings must hold even when a restart threw.
    EXPECT_EQ(settings_snapshot(manager), settings);
  };
  add_tab("ready-agent", Status::ready, false);
  add_tab("busy-agent", Status::busy, false);
  add_tab("ready-shell", Status::ready, true);
  const auto before = generations();

  apply([](model::Settings& s) { s.theme = Theme::dark; });
  // Both changes alter the grading mode without entering or leaving yolo, so no tab is restarted.
  apply([](model::Settings& s) { s.permissions = grading::Mode::balanced; });
  apply([](model::Settings& s) { s.permissions = grading::Mode::careful; });
  EXPECT_EQ(generations(), before);

  apply([](model::Settings& s) { s.permissions = grading::Mode::yolo; });
  auto after_yolo = generations();
  EXPECT_GT(after_yolo[0], before[0]);
  // The busy agent is left to its work when only the grading changes.
  EXPECT_EQ(after_yolo[1], before[1]);
  EXPECT_EQ(after_yolo[2], before[2]);

  // Brings the tab back to ready, whatever the restart left it in, so the next change again meets
  // one ready and one busy agent.
  set_status("ready-agent", Status::ready);
  apply([](model::Settings& s) { s.mode = Mode::chat; });
  auto after_mode = generations();
  EXPECT_GT(after_mode[0], after_yolo[0]);
  EXPECT_GT(after_mode[1], after_yolo[1]);
  EXPECT_EQ(after_mode[2], after_yolo[2]);
}

// A shell tab's agent touched nothing: its files are those made through the file commands, with
// their git state, and the view and the search find them.
TEST_F(SessionApi, FilesMadeThroughTheCommandsAreTheSessionsFiles) {
  // Needed for the `git` mark below, which comes from a repository's state.
  ASSERT_EQ(qb::testing::run_process({"git", "init", "-q", work.string()}).status, 0);
  std::string id = new_shell();
  // A relative path is taken from the session's folder, and the answer gives it in full.
  EXPECT_EQ(run("file_create", {{"id", id}, {"path", "notes.txt"}}), (Json{{"path", (work / "notes.txt").string()}}));
  Json saved = run("file_save", {{"id", id}, {"path", "notes.txt"}, {"text", "find the needle\n"}, {"force", true}});
  EXPECT_EQ(saved["saved"], true);
  Json files = run("files", {{"id", id}})["files"];
  // Creating and then saving the same file makes one entry, not two.
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["path"], (work / "notes.txt").string());
  EXPECT_EQ(files[0]["display"], "notes.txt");
  // Git's own mark for an untracked file.
  EXPECT_EQ(files[0]["git"], "??");
  EXPECT_EQ(run("file_view", {{"id", id}, {"path", "notes.txt"}})["content"]["text"], "find the needle\n");
  // Neither the name nor the path relative to the session holds the word, so the hit comes from
  // the contents, and the capitals show that case is ignored.
  Json found = run("file_search", {{"id", id}, {"query", "NEEDLE"}, {"contents", true}});
  EXPECT_EQ(found["hits"].size(), 1u) << found.dump();

  run("file_rename", {{"id", id}, {"from", "notes.txt"}, {"to", "kept.txt"}});
  files = run("files", {{"id", id}})["files"];
  // The rename moves the entry to the new path instead of adding a second one.
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["path"], (work / "kept.txt").string());
}

}  // namespace
}  // namespace qb::session::api
