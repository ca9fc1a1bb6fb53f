// Kiro: the Quillbarrow profile and its migration, the launch words, the session listing (run
// against the fake `kiro-cli`), the session folders under ~/.kiro/sessions and transcripts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/time.hpp"
#include "session/agents/kiro_profile.hpp"
#include "session/agents/kiro_sessions.hpp"
#include "session/info_events.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents {
namespace {
namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using qb::testing::read_file;
using qb::testing::write_file;

// Compares the whole file text, so key order and indentation count as well. The hooks and the
// permission rule come from the "quillbarrow" server alone; "docs" is only listed under
// mcpServers. Both servers get the engine name in their environment.
TEST(KiroProfile, ProfileWithTheProductServerAndAnother) {
  qb::testing::TempDir temp;
  // The apostrophe tests the quoting. A hook command is a shell line, so the quote is closed, an
  // escaped apostrophe is added and the quote is opened again: O'\''Neil, with the backslash
  // doubled by JSON. Under mcpServers the command is a plain program path and stays as it is.
  const std::vector<live::McpServer> servers = {{"quillbarrow", "C:/O'Neil/qb", {"mcp"}}, {"docs", "docs-server", {}}};
  save_kiro_profile(temp.path(), build_kiro_profile("Be careful.", servers));
  EXPECT_EQ(read_file(temp / "quillbarrow.json"), R"({
  "description": "Kiro with Quillbarrow's learning memory: what worked and failed on this project, recalled each session.",
  "hooks": [
    {
      "action": {
        "command": "'C:/O'\\''Neil/qb' memory hook session-start --plain",
        "type": "command"
      },
      "name": "quillbarrow-recall",
      "trigger": "SessionStart"
    },
    {
      "action": {
        "command": "'C:/O'\\''Neil/qb' memory hook prompt --plain",
        "type": "command"
      },
      "name": "quillbarrow-task-recall",
      "trigger": "UserPromptSubmit"
    },
    {
      "action": {
        "command": "'C:/O'\\''Neil/qb' memory hook session-start --plain",
        "type": "command"
      },
      "name": "quillbarrow-recall-after-compact",
      "trigger": "PostCompact"
    }
  ],
  "includeMcpJson": true,
  "mcpServers": {
    "docs": {
      "args": [],
      "command": "docs-server",
      "env": {
        "QB_AGENT_ENGINE": "kiro"
      }
    },
    "quillbarrow": {
      "args": [
        "mcp"
      ],
      "command": "C:/O'Neil/qb",
      "env": {
        "QB_AGENT_ENGINE": "kiro"
      }
    }
  },
  "name": "quillbarrow",
  "permissions": {
    "rules": [
      {
        "capability": "mcp",
        "effect": "allow",
        "match": [
          "quillbarrow/memory_record",
          "quillbarrow/memory_search",
          "quillbarrow/library_search",
          "quillbarrow/library_read",
          "quillbarrow/library_list"
        ]
      }
    ]
  },
  "prompt": "Be careful.",
  "tools": [
    "*"
  ]
})");
}

// Hooks and servers stay in the file as an empty array and an empty object, while the permissions
// key is left out altogether.
TEST(KiroProfile, WithoutServersNoHooksNorPermissionsAndWrittenOnce) {
  qb::testing::TempDir temp;
  // Neither this folder nor its parents exist yet, so saving has to create the whole chain.
  const fs::path folder = temp / "home/.kiro/agents";
  const fs::path path = save_kiro_profile(folder, build_kiro_profile("text", {}));
  EXPECT_EQ(path, folder / "quillbarrow.json");
  Json written = Json::parse(read_file(path));
  EXPECT_EQ(written["hooks"], Json::array());
  EXPECT_EQ(written["mcpServers"], Json::object());
  EXPECT_FALSE(written.contains("permissions"));

  // Setting the time back an hour makes any rewrite visible; without it a rewrite within the same
  // clock step could leave an equal time. The time is then read back, since the file system may
  // store it more coarsely than it was given.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(path);
  save_kiro_profile(folder, build_kiro_profile("text", {}));
  EXPECT_EQ(fs::last_write_time(path), before);  // equal text: left alone
  save_kiro_profile(folder, build_kiro_profile("other", {}));
  EXPECT_NE(fs::last_write_time(path), before);
}

TEST(KiroProfile, FolderThatCannotBeMadeIsACreateError) {
  qb::testing::TempDir temp;
  // A regular file stands where a parent folder is needed, which makes the creation fail whatever
  // rights the test runs with. The message names the folder, not the profile inside it.
  write_file(temp / "file", "");
  EXPECT_EQ(qb::testing::error_of([&] { save_kiro_profile(temp / "file/agents", build_kiro_profile("", {})); }),
            "create " + (temp / "file/agents").string());
}

// The former name is replaced in the hook command, the server's key, its program name, the
// prefixes of its variables and the permission matches. Other entries must survive untouched:
// QB_OTHER, "fs_read", the number 3 among the strings, and the command of "docs", which also ends
// in "wm" but belongs to another server.
TEST(KiroProfile, MigrationRenamesTheFormerName) {
  qb::testing::TempDir temp;
  write_file(temp / "quillbarrow.json", R"({"hooks": [{"action": {"command": "'/usr/local/bin/wm' memory hook prompt --plain", "type": "command"}}],
    "mcpServers": {"wendlemoor": {"command": "/usr/local/bin/wm", "args": ["mcp"],
                                  "env": {"WM_TEAM_ID": "t1", "QB_OTHER": "x", "WENDLEMOOR_HOME": "h"}},
                   "docs": {"command": "C:\\Tools\\wm"}},
    "permissions": {"rules": [{"match": ["wendlemoor/memory_search", "fs_read", 3]}]}})");
  EXPECT_TRUE(migrate_kiro_profile(temp.path()));
  Json migrated = Json::parse(read_file(temp / "quillbarrow.json"));
  EXPECT_EQ(migrated, Json::parse(R"({"hooks": [{"action": {"command": "'/usr/local/bin/qb' memory hook prompt --plain", "type": "command"}}],
    "mcpServers": {"quillbarrow": {"command": "/usr/local/bin/qb", "args": ["mcp"],
                                   "env": {"QB_TEAM_ID": "t1", "QB_OTHER": "x", "QUILLBARROW_HOME": "h"}},
                   "docs": {"command": "C:\\Tools\\wm"}},
    "permissions": {"rules": [{"match": ["quillbarrow/memory_search", "fs_read", 3]}]}})"));
  EXPECT_FALSE(migrate_kiro_profile(temp.path()));  // nothing of the former name is left

  // The current entry wins over the former one.
  write_file(temp / "quillbarrow.json", R"({"mcpServers": {"wendlemoor": {"command": "/a/wm"}, "quillbarrow": {"command": "/b/qb"}}})");
  // The former entry is dropped and not merged in, so "/a/wm" disappears. Dropping it still counts
  // as a change, hence true.
  EXPECT_TRUE(migrate_kiro_profile(temp.path()));
  EXPECT_EQ(Json::parse(read_file(temp / "quillbarrow.json")),
            Json::parse(R"({"mcpServers": {"quillbarrow": {"command": "/b/qb"}}})"));
}

// A missing profile is an ordinary case and gives false, but one that cannot be parsed is an error
// that names the file.
TEST(KiroProfile, MigrationOfNothingOrOfBrokenJson) {
  qb::testing::TempDir temp;
  EXPECT_FALSE(migrate_kiro_profile(temp.path()));  // no file
  write_file(temp / "quillbarrow.json", "{\"name\": ");
  EXPECT_EQ(qb::testing::error_of([&] { migrate_kiro_profile(temp.path()); }),
            "parse " + (temp / "quillbarrow.json").string());
  // The unreadable text has to stay on disk as it was, so that a failed migration loses nothing.
  EXPECT_EQ(read_file(temp / "quillbarrow.json"), "{\"name\": ");
}

// Covers three helpers that add words to a command line. They share one rule: a choice already
// present in the words is kept and not overridden.
TEST(KiroFlags, TrustAgentAndResumeWords) {
  struct Case {
    Words words;
    bool yolo;
    Words expected;
  };
  // The two trust flags are decided separately. "-a" or "--trust-tools=..." keeps
  // "--trust-all-tools" from being added, but "--trust-workspace" is still appended unless it is
  // there already. Without yolo the words come back unchanged.
  const Case trust[] = {
      {{"chat"}, true, {"chat", "--trust-all-tools", "--trust-workspace"}},
      {{"chat"}, false, {"chat"}},
      {{"chat", "--trust-tools=fs_read"}, true, {"chat", "--trust-tools=fs_read", "--trust-workspace"}},
      {{"chat", "-a", "--trust-workspace"}, true, {"chat", "-a", "--trust-workspace"}},
  };
  for (const Case& c : trust) EXPECT_EQ(kiro_trust_args(c.words, c.yolo), c.expected);

  EXPECT_EQ(with_kiro_agent_flag({"chat"}), (Words{"chat", "--agent", "quillbarrow"}));
  EXPECT_EQ(with_kiro_agent_flag({"chat", "--agent", "mine"}), (Words{"chat", "--agent", "mine"}));
  EXPECT_EQ(with_kiro_agent_flag({"chat", "--agent=mine"}), (Words{"chat", "--agent=mine"}));
  // The flag has to match exactly or up to an equals sign; "--agents" merely begins with the same
  // letters, so the profile is still added.
  EXPECT_EQ(with_kiro_agent_flag({"chat", "--agents"}), (Words{"chat", "--agents", "--agent", "quillbarrow"}));

  EXPECT_EQ(kiro_resume_args({"chat"}, "k-1"), (Words{"chat", "--resume-id", "k-1"}));
  EXPECT_EQ(kiro_resume_args({"chat"}, std::nullopt), (Words{"chat"}));
  // Each of these already says how to resume, so the known session id is not added beside it.
  for (const std::string& chosen : std::vector<std::string>{"-r", "--resume", "--resume-picker", "--resume-id=x"}) {
    EXPECT_EQ(kiro_resume_args({"chat", chosen}, "k-1"), (Words{"chat", chosen}));
  }
}

// "a" and "b" name the same instant in two spellings, which makes a tie. Entries with no time, an
// unreadable time or a numeric id are dropped, a group without a path still counts, and the bare
// string in the outer array is skipped.
constexpr const char* kListing = R"([
  {"path": "/w", "sessions": [
    {"sessionId": "old", "updatedAt": "2026-01-01T10:00:00Z"},
    {"sessionId": "a", "updatedAt": "2026-01-01T12:00:00.500+00:00"},
    {"sessionId": "b", "updatedAt": "2026-01-01T12:00:00.5Z"},
    {"sessionId": "no-time"},
    {"sessionId": "bad-time", "updatedAt": "yesterday"},
    {"sessionId": 7, "updatedAt": "2026-01-01T12:00:00Z"}]},
  {"sessions": [{"sessionId": "claimed", "updatedAt": "2026-01-01T13:00:00Z"}]},
  "noise"
])";

TEST(KiroSessions, ListingEntriesAndTheMatch) {
  std::vector<KiroListingEntry> entries = kiro_session_entries(kListing);
  Words got;
  for (const auto& e : entries) got.push_back(e.id);
  EXPECT_EQ(got, (Words{"old", "a", "b", "claimed"}));
  // The threshold of 11:00 rules out "old" from 10:00. "claimed" is the newest at 13:00, so it
  // would win if the set of claimed ids were ignored.
  const Time since = *parse_time("2026-01-01T11:00:00Z");
  // a and b are equally new: the later one wins; a claimed session never does.
  EXPECT_EQ(kiro_session_matches(entries, since, {"claimed"}), "b");
  EXPECT_EQ(kiro_session_matches(entries, *parse_time("2026-01-01T14:00:00Z"), {}), std::nullopt);
  // The outermost value must be an array: an object or text that is not JSON gives an empty list
  // and no exception.
  EXPECT_TRUE(kiro_session_entries("{\"sessions\": []}").empty());
  EXPECT_TRUE(kiro_session_entries("not json").empty());
}

// The fake prints a valid listing, then writes to stderr and exits with 1. The entries must be
// used all the same: what was printed counts, not the exit status.
TEST(KiroSessions, TheListingOfTheProgramEvenWhenItFails) {
  qb::testing::TempDir temp;
  qb::testing::FakeAgent fake("log-env PATH\n[list]\nprint " + std::string(R"([{"sessions":[{"sessionId":"k-1","updatedAt":"2026-01-01T12:00:00Z"}]}])") +
                                  "\nstderr oops\nexit 1\n",
                              "kiro-cli");
  qb::testing::ScopedEnv env;
  // The listing call has no parameter for extra variables, so the ones the fake needs are set in
  // this process for the child to inherit.
  for (const auto& [name, value] : fake.env()) env.set(name, value);
  std::vector<KiroListingEntry> entries = kiro_list_sessions(fake.program(), temp.path(), "/custom/path");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "k-1");
  auto start = fake.events("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["argv"], Json({"chat", "--list-sessions", "-f", "json"}));
  EXPECT_EQ(start[0]["cwd"], temp.path().string());
  // The last argument of the call becomes the PATH of the child, in place of the one this process
  // has.
  EXPECT_EQ(start[0]["env"]["PATH"], "/custom/path");
  // A program that cannot be started gives an empty list, just like a listing without sessions;
  // callers cannot tell the two apart.
  EXPECT_TRUE(kiro_list_sessions(temp / "missing", temp.path(), "").empty());
}

TEST(KiroSessions, AListingThatNeverEndsIsKilledAtItsLimit) {
  qb::testing::TempDir temp;
  // The fake prints an opening bracket and then sleeps for a minute, far beyond the limit. The
  // output so far is not complete JSON, so the result is empty.
  qb::testing::FakeAgent fake("[list]\nprint [\nsleep 60000\n", "kiro-cli");
  qb::testing::ScopedEnv env;
  for (const auto& [name, value] : fake.env()) env.set(name, value);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(kiro_list_sessions(fake.program(), temp.path(), "/usr/bin:/bin").empty());
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the call really waited for the limit, with 100 ms of tolerance; the
  // upper one leaves three seconds for killing the child on a busy machine.
  EXPECT_GE(took, kKiroListingLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, kKiroListingLimit + std::chrono::seconds(3));
  EXPECT_TRUE(fake.events("exit").empty());  // it was killed, never ended by itself
}

// A Kiro session folder under `home`.
void kiro_session(const fs::path& home, const std::string& group, const std::string& id, const std::string& session_json,
                  const std::string& messages) {
  // Sessions lie one level below a group folder, so a lookup by id alone has to go through the
  // groups.
  write_file(home / ".kiro/sessions" / group / id / "session.json", session_json);
  write_file(home / ".kiro/sessions" / group / id / "messages.jsonl", messages);
}

// Session s-1 has three lines before its first real prompt that must be passed over: a reply that
// contains "user" in quotes, a line that is not JSON, and a prompt of whitespace only. The blocks
// of the fourth line are joined and runs of whitespace become one space, giving "Fix the build".
TEST(KiroSessions, SummaryAndFirstPrompt) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  env.set("HOME", temp.path().string());
  const std::string long_text(200, 'x');
  kiro_session(temp.path(), "g1", "s-1", R"({"title": "Fix the build", "lastModifiedAt": "2026-01-01T12:00:00.750Z"})",
               "{\"payload\":{\"type\":\"assistant\",\"content\":\"\\\"user\\\"\"}}\n"
               "not json but \"user\"\n"
               "{\"payload\":{\"type\":\"user\",\"content\":\"  \\n \"}}\n"
               "{\"payload\":{\"type\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Fix\\n the\"},{\"text\":\"  build \"}]}}\n");
  // "New Session" counts as no title and "soon" is no readable time, so both fields come back
  // empty. The prompt of 200 characters is for the cut.
  kiro_session(temp.path(), "g2", "s-2", R"({"title": "New Session", "lastModifiedAt": "soon"})",
               "{\"payload\":{\"type\":\"user\",\"content\":\"" + long_text + "\"}}\n");
  kiro_session(temp.path(), "g2", "s-3", R"({"title": ""})",
               "{\"payload\":{\"type\":\"user\",\"content\":\"" + std::string(160, 'y') + "\"}}\n");

  std::optional<KiroSessionSummary> one = kiro_session_summary("s-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Fix the build");
  // The fraction .750 is dropped, not rounded up.
  EXPECT_EQ(one->modified, unix_seconds(*parse_time("2026-01-01T12:00:00Z")));
  EXPECT_EQ(one->first_prompt, "Fix the build");
  std::optional<KiroSessionSummary> two = kiro_session_summary("s-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->title, std::nullopt);
  EXPECT_EQ(two->modified, std::nullopt);
  // A prompt is cut to 160 characters plus an ellipsis; s-3 has exactly 160 and must stay whole
  // without one.
  EXPECT_EQ(two->first_prompt, std::string(160, 'x') + "…");
  EXPECT_EQ(kiro_session_summary("s-3")->first_prompt, std::string(160, 'y'));
  for (const std::string bad : {"", "..", "g1/s-1", "missing"}) EXPECT_FALSE(kiro_session_summary(bad)) << bad;

  EXPECT_EQ(kiro_transcript_path(temp / ".kiro/sessions", "s-2"), temp / ".kiro/sessions/g2/s-2/messages.jsonl");
  // Taken from inside group g2, this path would lead to the existing folder of s-1. The empty
  // result therefore shows that the id is refused for its form, not merely that nothing was found.
  EXPECT_EQ(kiro_transcript_path(temp / ".kiro/sessions", "../g1/s-1"), std::nullopt);
}

TEST(KiroSessions, TranscriptItems) {
  // The lines cover a Windows line ending, an image among text blocks, a hidden thought, results
  // that arrive in another order than their calls, a line that is not JSON and an unknown type.
  // Those last two, like the thought, yield no item and do not stop the reading.
  const std::string text =
      "{\"payload\":{\"type\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"one\"},{\"type\":\"image\"},{\"text\":\"two\"}]}}\r\n"
      "{\"payload\":{\"type\":\"assistant\",\"operationType\":\"think\",\"content\":\"hidden\"}}\n"
      "{\"payload\":{\"type\":\"assistant\",\"operationType\":\"say\",\"content\":\"Sure.\"}}\n"
      "{\"payload\":{\"type\":\"tool_call\",\"toolCallId\":\"t1\",\"toolName\":\"fs_write\",\"args\":{\"path\":\"a.txt\"}}}\n"
      "{\"payload\":{\"type\":\"tool_call\",\"toolCallId\":\"t2\",\"toolName\":\"web\",\"title\":\"Looking up\",\"args\":[1]}}\n"
      "{\"payload\":{\"type\":\"tool_result\",\"toolCallId\":\"t2\",\"kind\":\"fetch\",\"content\":{\"k\":1},\"success\":false,\"status\":\"ok\"}}\n"
      "{\"payload\":{\"type\":\"tool_result\",\"toolCallId\":\"t1\",\"kind\":\"other\",\"content\":null,\"success\":true,\"status\":\"failed\"}}\n"
      "garbage\n"
      "{\"payload\":{\"type\":\"unknown\"}}\n";
  // A call learns its kind from the result that follows later: t2 becomes "fetch". For t1 the
  // result only says "other", and the call still ends up as "edit". A title replaces the tool
  // name, and the array given as arguments for t2 is dropped. Either success false or status
  // "failed" is enough for an error; null content becomes an empty string and an object becomes
  // its JSON text.
  const Words expected = {
      R"({"kind":"user","text":"one\ntwo"})",
      R"({"kind":"text","text":"Sure."})",
      R"({"kind":"tool_use","id":"t1","name":"fs_write","input":{"_kind":"edit","path":"a.txt"}})",
      R"({"kind":"tool_use","id":"t2","name":"Looking up","input":{"_kind":"fetch"}})",
      R"({"kind":"tool_result","tool_use_id":"t2","content":"{\"k\":1}","is_error":true})",
      R"({"kind":"tool_result","tool_use_id":"t1","content":"","is_error":true})",
  };
  Words got;
  for (const ChatItem& item : read_kiro_transcript(text)) got.push_back(write_chat_item(item));
  EXPECT_EQ(got, expected);
}

TEST(KiroSessions, ShellSessionLookup) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  env.set("HOME", temp.path().string());
  const Time t = *parse_time("2026-01-01T12:00:00Z");
  // Folder name and recorded id are separate parameters, so a session can claim an id that differs
  // from where it lies. The wanted folder comes second in workspacePaths, which shows that the
  // lookup does not stop at the first path.
  auto session = [&](const std::string& group, const std::string& dir, const std::string& id, const std::string& folder,
                     const std::string& modified) {
    kiro_session(temp.path(), group, dir,
                 Json{{"id", id}, {"workspacePaths", {"/other", folder}}, {"lastModifiedAt", modified}}.dump(), "");
  };
  session("g", "a", "a", "/work", "2026-01-01T12:00:05Z");
  session("g", "b", "b", "/work", "2026-01-01T12:00:09Z");
  session("g", "c", "..", "/work", "2026-01-01T12:00:30Z");       // unsafe id
  session("g", "d", "d/e", "/work", "2026-01-01T12:00:30Z");      // unsafe id
  session("g", "f", "f", "/elsewhere", "2026-01-01T12:00:30Z");   // another folder
  session("g", "g", "g", "/work", "2026-01-01T11:59:00Z");        // older than the threshold
  session("h", "claimed", "claimed", "/work", "2026-01-01T12:00:20Z");
  // Only a (12:00:05) and b (12:00:09) are eligible, and the newer one wins. Every other session
  // but "g" carries a later time than b, so it would be returned if its filter failed.
  EXPECT_EQ(find_kiro_cli_session("/work", t, {"claimed"}), "b");
  EXPECT_EQ(find_kiro_cli_session("/work", now() + std::chrono::hours(1), {}), std::nullopt);  // files too old
}

}  // namespace
}  // namespace qb::session::agents
