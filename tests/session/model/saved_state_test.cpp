// The sessions.json document: reading rules and errors, the exact written text, and how the
// recent list and restored sessions behave.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "session/model/saved_state.hpp"

namespace qb::session::model {
namespace {

// Takes the sessions.json text through its whole round: read into a SavedState, turned back into
// Json and then into text, with the exact output and error messages compared. Reading accepts more
// than writing produces, such as absent members, unknown keys and arrays in place of objects, so a
// document may come back in another shape than it went in. The later tests work on the records
// themselves: closing a session updates the recent list, and restoring one settles its agent flag
// and mode. Two helpers serve them, one turning a read into its error text and one building a
// minimal agent session.
std::string read_error(std::string_view text) {
  try {
    // Only Error is caught below; an exception of another type would escape and fail the test, so
    // the reader is also held to its error type.
    read_saved_state(text);
  } catch (const Error& e) {
    return e.message();
  }
  // Stands for a read that succeeded, so a table row can expect success in the same column as the
  // error texts.
  return "(read)";
}

// Sets no more than an agent session needs. The engine, worktree and custom command stay unset and
// the title source keeps its default, so a test shows just the members it changes.
SavedSession agent_session(std::string id) {
  SavedSession s;
  s.id = std::move(id);
  s.title = "proj";
  s.cwd = "/src/proj";
  s.agent = true;
  return s;
}

TEST(SavedState, EmptyObjectIsTheEmptyDocument) {
  // Blanks before the document and a line break after it are accepted, and every member may be
  // absent at the top level.
  SavedState state = read_saved_state("  {}\n");
  EXPECT_EQ(state, SavedState{});
}

TEST(SavedState, WrittenTextIsPrettyWithSortedKeysAndNoFinalLineBreak) {
  SavedState state;
  SavedSession shell;
  shell.id = "11111111-1111-4111-8111-111111111111";
  shell.title = "zsh";
  shell.cwd = "/home/u";
  shell.shell = true;
  SavedSession wt = agent_session("22222222-2222-4222-8222-222222222222");
  wt.title_source = TitleSource::manual;
  wt.engine = "kiro";
  // Given as repo, path, branch, base and written in key order, starting with base.
  wt.worktree = Worktree{"/src/proj", "/src/proj-wt", "qb/x", "main"};
  // Only object keys are sorted. The lists keep their order, so the shell session stays before the
  // worktree session.
  state.sessions = {shell, wt};
  RecentSession r;
  r.id = "33333333-3333-4333-8333-333333333333";
  r.title = "old";
  r.cwd = "/old";
  r.closed_at = 1700000000;
  r.agent = true;
  r.engine_session = "abc";
  state.recent = {r};
  state.active = wt.id;

  std::string text = saved_state_text(saved_state_json(state));
  // The two lists treat unset members differently: an open session writes them as null, while a
  // recent entry leaves them out and has no shell or custom_command key at all. The text stops
  // after two settings, so a new setting sorted later does not break this test.
  const std::string expected_start = R"({
  "active": "22222222-2222-4222-8222-222222222222",
  "recent": [
    {
      "agent": true,
      "closed_at": 1700000000,
      "cwd": "/old",
      "engine_session": "abc",
      "id": "33333333-3333-4333-8333-333333333333",
      "title": "old",
      "title_source": "folder"
    }
  ],
  "sessions": [
    {
      "agent": false,
      "claude_agent": null,
      "custom_command": null,
      "cwd": "/home/u",
      "engine": null,
      "engine_session": null,
      "id": "11111111-1111-4111-8111-111111111111",
      "shell": true,
      "title": "zsh",
      "title_source": "folder",
      "worktree": null
    },
    {
      "agent": true,
      "claude_agent": null,
      "custom_command": null,
      "cwd": "/src/proj",
      "engine": "kiro",
      "engine_session": null,
      "id": "22222222-2222-4222-8222-222222222222",
      "shell": false,
      "title": "proj",
      "title_source": "manual",
      "worktree": {
        "base": "main",
        "branch": "qb/x",
        "path": "/src/proj-wt",
        "repo": "/src/proj"
      }
    }
  ],
  "settings": {
    "agent": null,
    "allow_home": false,)";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  // The last 23 characters are the theme line and the two closing braces, which shows that no line
  // break follows the final brace.
  EXPECT_EQ(text.substr(text.size() - 23), "\"theme\": \"system\"\n  }\n}");
  // Reading the written text gives an equal state, so nothing set above is lost on the way through
  // the file.
  EXPECT_EQ(read_saved_state(text), state);
}

TEST(SavedState, EmptyListsAndNoActiveAreWrittenAsEmptyArraysAndNull) {
  std::string text = saved_state_text(saved_state_json(SavedState{}));
  // An empty list stays on its line as [] even in the pretty form. The 48 characters reach up to
  // the end of the "sessions" key.
  EXPECT_EQ(text.substr(0, 48), "{\n  \"active\": null,\n  \"recent\": [],\n  \"sessions\"");
  EXPECT_NE(text.find("\"sessions\": [],\n"), std::string::npos);
}

TEST(SavedState, AbsentAndNullOptionalValues) {
  // In session a, null for engine and worktree means the same as leaving them out. Its "active"
  // key belongs to the document and not to a session, so it counts as unknown and its number does
  // no harm. Session b gives title_source as an object with a null value, the second accepted form
  // of an enum.
  SavedState state = read_saved_state(R"({"sessions": [
      {"id": "a", "title": "t", "cwd": "/a", "engine": null, "worktree": null, "active": 5},
      {"id": "b", "title": "t", "cwd": "/b", "title_source": {"prompt": null}, "agent": true}],
    "recent": [{"id": "c", "title": "t", "cwd": "/c", "closed_at": 0, "engine": null, "claude_agent": "rev"}],
    "active": null})");
  ASSERT_EQ(state.sessions.size(), 2u);
  EXPECT_EQ(state.sessions[0].engine, std::nullopt);
  // An absent title_source is read as folder. A null one is an error instead, as the table of
  // reading errors shows.
  EXPECT_EQ(state.sessions[0].title_source, TitleSource::folder);
  EXPECT_FALSE(state.sessions[0].agent);
  EXPECT_EQ(state.sessions[1].title_source, TitleSource::prompt);
  // Zero is a time like any other here; only a missing closed_at is refused.
  EXPECT_EQ(state.recent[0].closed_at, 0u);
  EXPECT_EQ(state.recent[0].claude_agent, "rev");
  EXPECT_EQ(state.active, std::nullopt);

  // Written back: the saved session carries engine null, the recent one has no engine key.
  Json doc = saved_state_json(state);
  EXPECT_TRUE(doc["sessions"][0]["engine"].is_null());
  EXPECT_FALSE(doc["recent"][0].contains("engine"));
  EXPECT_FALSE(doc["recent"][0].contains("worktree"));
}

TEST(SavedState, ActiveNamingNoOpenSessionIsKept) {
  SavedState state = read_saved_state(R"({"active": "gone"})");
  // The reader does not look the id up among the sessions, so code using active has to allow for
  // an id that names none of them.
  EXPECT_EQ(state.active, "gone");
  EXPECT_EQ(saved_state_json(state)["active"], "gone");
}

TEST(SavedState, UnknownKeysAtEveryLevelArePassedOverAndNotWrittenBack) {
  SavedState state = read_saved_state(R"({"v": 2, "sessions": [{"id": "a", "title": "t", "cwd": "/a", "x": [1],
      "worktree": {"repo": "r", "path": "p", "branch": "b", "base": "m", "extra": {"deep": null}}}]})");
  Json doc = saved_state_json(state);
  EXPECT_FALSE(doc.contains("v"));
  EXPECT_FALSE(doc["sessions"][0].contains("x"));
  // The four are repo, path, branch and base; "extra" has been dropped inside the nested record
  // too.
  EXPECT_EQ(doc["sessions"][0]["worktree"].size(), 4u);
}

TEST(SavedState, ArrayFormsOfRecords) {
  // A record may also be an array with its members by position: the document starts with settings,
  // sessions, recent, and a session with id, title, title_source, cwd. Members left off the end
  // take their defaults, so four elements are enough for a session. Changing the order of members
  // would change what such arrays mean.
  SavedState state = read_saved_state(R"([{}, [["a", "t", "manual", "/a"]], [["b", "t", "folder", "/b", 7]]])");
  ASSERT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions[0].title_source, TitleSource::manual);
  EXPECT_EQ(state.recent[0].closed_at, 7u);
  // Two elements stop short of cwd, which has no default. Columns count from 1, and 24 is the
  // bracket that closes the short inner array.
  EXPECT_EQ(read_error(R"({"sessions": [["a", "t"]]})"),
            "invalid length 2, expected struct SavedSession with 11 elements at line 1 column 24");
  // The same four elements that make a session are too few here, because a recent entry also needs
  // closed_at in fifth place.
  EXPECT_EQ(read_error(R"({"recent": [["a", "t", "folder", "/a"]]})"),
            "invalid length 4, expected struct RecentSession with 10 elements at line 1 column 38");
  EXPECT_EQ(read_error(R"({"sessions": [{"id": "a", "title": "t", "cwd": "/a", "worktree": ["r", "p"]}]})"),
            "invalid length 2, expected struct Worktree with 4 elements at line 1 column 75");
}

TEST(SavedState, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The position is where the reader noticed the problem. A missing member shows only at the
  // closing brace, column 39 in the first row, while a repeated key is refused at the end of its
  // second name, column 30. Null is accepted only for optional members, not for title_source,
  // shell, the lists or settings. A count must be written as an integer, so 1e9 fails although it
  // is a whole number. An empty array has no required members to miss and reads as the empty
  // document.
  const Case cases[] = {
      {R"({"sessions": [{"id": "a", "title": "t"}]})", "missing field `cwd` at line 1 column 39"},
      {R"({"sessions": [{"id": "a", "title": "t", "cwd": "/a", "title_source": null}]})",
       "invalid type: null, expected enum TitleSource at line 1 column 73"},
      {R"({"sessions": [{"id": "a", "title": "t", "cwd": "/a", "title_source": "Folder"}]})",
       "unknown variant `Folder`, expected one of `folder`, `prompt`, `generated`, `manual` at line 1 column 77"},
      {R"({"recent": [{"id": "a", "title": "t", "cwd": "/a", "closed_at": 1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 67"},
      {R"({"recent": [{"id": "a", "title": "t", "cwd": "/a", "closed_at": 1e9}]})",
       "invalid type: floating point `1000000000.0`, expected u64 at line 1 column 67"},
      {R"({"recent": [{"id": "a", "title": "t", "cwd": "/a", "closed_at": -1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 66"},
      {R"({"recent": [{"id": "a", "title": "t", "cwd": "/a"}]})", "missing field `closed_at` at line 1 column 50"},
      {R"({"sessions": [{"id": "a", "id": "b", "title": "t", "cwd": "/a"}]})",
       "duplicate field `id` at line 1 column 30"},
      {R"({"sessions": [{"id": "a", "title": "t", "cwd": "/a", "shell": null}]})",
       "invalid type: null, expected a boolean at line 1 column 66"},
      {R"({"sessions": [{"id": "a", "title": "t", "cwd": "/a", "worktree": {"repo": "r"}}]})",
       "missing field `path` at line 1 column 78"},
      {R"({"sessions": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"settings": null})", "invalid type: null, expected struct Settings at line 1 column 17"},
      {R"({"recent": [], "settings": {"mode": "chat", "mode": "chat"}})", "duplicate field `mode` at line 1 column 50"},
      {R"([])", "(read)"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct SavedState at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // For empty and cut-off text only the failure itself is checked; the wording of the message is
  // left open.
  EXPECT_NE(read_error(""), "(read)");
  EXPECT_NE(read_error(R"({"sessions": [)"), "(read)");
}

TEST(SavedState, RecentListOf250IsReadWholeAndCutTo200AtTheNextClosing) {
  std::string text = R"({"recent": [)";
  for (int i = 0; i < 250; ++i) {
    // Entries run from r0, closed at 1000, down to r249, closed at 751, so the list is already
    // newest first. The comma goes before each entry but the first.
    text += (i ? "," : "") + std::string(R"({"id": "r)") + std::to_string(i) +
            R"(", "title": "t", "cwd": "/c", "closed_at": )" + std::to_string(1000 - i) + "}";
  }
  text += "]}";
  SavedState state = read_saved_state(text);
  // Reading does not apply the limit, so loading a long list and saving it without closing a
  // session loses nothing.
  ASSERT_EQ(state.recent.size(), 250u);

  note_closed_session(state.recent, agent_session("new"), 2000);
  ASSERT_EQ(state.recent.size(), 200u);
  EXPECT_EQ(state.recent.front().id, "new");
  EXPECT_EQ(state.recent.front().closed_at, 2000u);
  // The new entry goes in front and makes 251; the cut to 200 drops the oldest from the back. That
  // leaves "new" and the 199 entries r0 to r198.
  EXPECT_EQ(state.recent.back().id, "r198");
}

TEST(SavedState, ClosingSessionsUpdatesTheRecentList) {
  std::vector<RecentSession> recent;
  SavedSession wt = agent_session("a");
  wt.worktree = Worktree{"/r", "/p", "b", "main"};
  wt.engine_session = "conv";
  note_closed_session(recent, wt, 5);
  ASSERT_EQ(recent.size(), 1u);
  // The worktree and the engine's own session id are copied into the recent entry, so they outlive
  // the closed session.
  EXPECT_EQ(recent[0].worktree, wt.worktree);
  EXPECT_EQ(recent[0].engine_session, "conv");

  // A shell or custom-command session whose id stands in the list removes that entry, adds none.
  SavedSession shell = agent_session("a");
  // The helper left agent true, so it is the shell flag that keeps this session out of the list.
  shell.shell = true;
  note_closed_session(recent, shell, 6);
  EXPECT_TRUE(recent.empty());
  SavedSession command = agent_session("b");
  command.custom_command = "dev";
  note_closed_session(recent, command, 6);
  // Id "b" was never in the list, so this shows the other half of the rule: nothing is added for a
  // custom command.
  EXPECT_TRUE(recent.empty());

  // Closing an id twice leaves one entry, newest first.
  note_closed_session(recent, agent_session("c"), 1);
  note_closed_session(recent, agent_session("d"), 2);
  note_closed_session(recent, agent_session("c"), 3);
  ASSERT_EQ(recent.size(), 2u);
  // The closing at 3 removes the entry made at 1 and puts a new one in front, so the order is c, d
  // and not d, c.
  EXPECT_EQ(recent[0].id, "c");
  EXPECT_EQ(recent[0].closed_at, 3u);
}

TEST(SavedState, RestoredSessionsGetTheirMode) {
  SavedSession plain = agent_session("a");
  plain.agent = false;  // neither shell nor custom command: an agent session all the same
  RestoredSession r = restore_saved_session(plain, Mode::chat);
  // The flag comes out true although it was saved as false: what makes an agent session is having
  // neither shell nor custom command.
  EXPECT_TRUE(r.session.agent);
  EXPECT_EQ(r.mode, Mode::chat);
  // The corrected flag is in the returned session itself, so the next save writes true.
  EXPECT_TRUE(saved_session_json(r.session)["agent"].get<bool>());

  SavedSession shell = agent_session("b");
  shell.shell = true;
  shell.agent = false;
  r = restore_saved_session(shell, Mode::chat);
  EXPECT_FALSE(r.session.agent);
  // Chat was asked for, but a shell session gets the terminal all the same; only agent sessions
  // follow the requested mode.
  EXPECT_EQ(r.mode, Mode::terminal);

  SavedSession command = agent_session("c");
  command.custom_command = "dev";
  command.agent = false;
  r = restore_saved_session(command, Mode::chat);
  EXPECT_FALSE(r.session.agent);
  // A custom command follows the same rule as a shell: the requested chat mode gives way to the
  // terminal.
  EXPECT_EQ(r.mode, Mode::terminal);
}

TEST(SavedState, TextsThatAreNotUtf8DoNotFailTheWrite) {
  SavedState state;
  SavedSession s = agent_session("a");
  s.title = "bad \xff title";
  state.sessions = {s};
  std::string text = saved_state_text(saved_state_json(state));
  // One bad byte in a title costs only that byte, which becomes U+FFFD. If writing threw instead,
  // a single odd title would keep the whole document from being saved.
  EXPECT_NE(text.find("bad \xEF\xBF\xBD title"), std::string::npos);
}

}  // namespace
}  // namespace qb::session::model
