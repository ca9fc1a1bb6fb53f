// Antigravity: the MCP entry merged into its mcp_config.json, the plug-in, and its brain-folder
// transcripts and conversations.
#include <gtest/gtest.h>

#include <filesystem>

#include "session/agents/antigravity.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/info_events.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/stderr_capture.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents {
namespace {
namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using qb::testing::read_file;
using qb::testing::StderrCapture;
using qb::testing::write_file;

// Runs the setup functions against a throwaway home and configuration folder and compares the
// files they leave with exact text, then checks the argument and transcript functions on values.
// The fixture points HOME and AGY_CONFIG_DIR into a temporary folder, so its tests start without
// files and differ only in what they write first. The full setup covers both the MCP entry and the
// plug-in, and a failure in the first doesn't stop the second. The server list here is shared by
// these tests; the apostrophe in its path makes the quoting of hook commands visible.
const std::vector<McpServer> kServers = {{"quillbarrow", "/opt/O'Neil/qb", {"mcp"}}};

class Antigravity : public ::testing::Test {
 protected:
  Antigravity() {
    env.set("HOME", (temp / "home").string());
    env.set("AGY_CONFIG_DIR", config.string());
  }
  // Must stay above `config`, whose initializer reads it: members are built in declaration order.
  // The constructor body runs after both and may use either.
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  fs::path config = temp / "agy";
};

TEST_F(Antigravity, ConfigurationFolder) {
  EXPECT_EQ(antigravity_config_dir(), config);
  // An empty variable still counts as set and gives an empty path. Only a variable that is really
  // unset falls back to the folder under HOME.
  env.set("AGY_CONFIG_DIR", "");
  EXPECT_EQ(antigravity_config_dir(), fs::path(""));
  env.set("AGY_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(antigravity_config_dir(), temp / "home/.gemini/config");
  EXPECT_EQ(antigravity_plugin_dir(), temp / "home/.gemini/config/plugins/quillbarrow");
  // With neither variable there is no folder to write to, so the call returns false and prints
  // nothing. A folder that is known but can't be written does print a line, as a later test shows.
  env.set("HOME", std::nullopt);
  StderrCapture err;
  EXPECT_FALSE(prepare_antigravity_files("x", kServers));
  EXPECT_EQ(err.take(), "");
}

TEST_F(Antigravity, McpEntryMergedKeepingTheUsersServers) {
  // The old entry differs in command and is disabled; the update replaces it with the current
  // command, adds the arguments and enables it. The other server and the unrelated `zeta` key must
  // come through with their values, while the file is laid out anew with sorted keys and an indent
  // of two.
  write_file(config / "mcp_config.json",
             R"({"zeta": 1.5, "mcpServers": {"mine": {"command": "mine", "env": {"K": "v"}}, "quillbarrow": {"command": "old", "disabled": true}}})");
  update_antigravity_mcp_config(config, kServers);
  EXPECT_EQ(read_file(config / "mcp_config.json"), R"({
  "mcpServers": {
    "mine": {
      "command": "mine",
      "env": {
        "K": "v"
      }
    },
    "quillbarrow": {
      "args": [
        "mcp"
      ],
      "command": "/opt/O'Neil/qb",
      "disabled": false
    }
  },
  "zeta": 1.5
})");

  // An equal entry leaves the file byte for byte, whatever its layout.
  const std::string equal = R"({"mcpServers":{"quillbarrow":{"disabled":false,"command":"/opt/O'Neil/qb","args":["mcp"]}}})";
  // The keys stand as disabled, command, args, an order the writer never produces because it sorts
  // them. The comparison therefore has to be made on parsed values, not on text.
  write_file(config / "mcp_config.json", equal);
  update_antigravity_mcp_config(config, kServers);
  EXPECT_EQ(read_file(config / "mcp_config.json"), equal);

  // An empty file, a blank one and a null `mcpServers` all mean that no servers exist yet, so the
  // entry is added without an error. The result is compared as parsed JSON because only the
  // content matters here.
  for (const std::string start : {"", "  \n", R"({"mcpServers": null})"}) {
    write_file(config / "mcp_config.json", start);
    update_antigravity_mcp_config(config, kServers);
    EXPECT_EQ(Json::parse(read_file(config / "mcp_config.json")),
              Json::parse(R"({"mcpServers": {"quillbarrow": {"args": ["mcp"], "command": "/opt/O'Neil/qb", "disabled": false}}})"))
        << start;
  }
  // With the file gone and a subfolder that doesn't exist, the update has to create both the
  // folder and the file.
  fs::remove(config / "mcp_config.json");
  update_antigravity_mcp_config(config / "new", kServers);
  EXPECT_TRUE(fs::exists(config / "new/mcp_config.json"));
  // The list names only another server, so there is nothing to merge, and the function must return
  // before it creates the folder.
  update_antigravity_mcp_config(config / "untouched", {{"docs", "docs", {}}});  // no product server
  EXPECT_FALSE(fs::exists(config / "untouched"));
}

TEST_F(Antigravity, MalformedMcpConfigIsReportedAndLeftAsItIs) {
  const fs::path path = config / "mcp_config.json";
  struct Case {
    std::string text;
    std::string error;
  };
  // Text that can't be parsed or decoded is reported as "read <path>: <reason>", while valid JSON
  // of the wrong shape, at the top or in `mcpServers`, is reported as an unexpected format. Column
  // 16 in the first case is the last character: one brace, twelve characters of quoted key, a
  // colon, a space and the second brace.
  const Case cases[] = {
      {"{\"mcpServers\": {", "read " + path.string() + ": EOF while parsing an object at line 1 column 16"},
      {"[1, 2]", path.string() + " isn't in the expected format"},
      {R"({"mcpServers": "x"})", path.string() + " isn't in the expected format"},
      {R"({"mcpServers": [1]})", path.string() + " isn't in the expected format"},
      {"{\"a\": \"\xff\"}", "read " + path.string() + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    // Called directly, the update throws and leaves the bytes alone, so a user's damaged file can
    // still be repaired by hand.
    EXPECT_EQ(qb::testing::error_chain_of([&] { update_antigravity_mcp_config(config, kServers); }), c.error);
    EXPECT_EQ(read_file(path), c.text);

    // The start goes on: the line is printed and the plug-in is still written.
    StderrCapture err;
    // The full setup meets the same error but catches it. It still returns true, because the agent
    // depends on the plug-in and not on this entry.
    EXPECT_TRUE(prepare_antigravity_files("", kServers));
    EXPECT_EQ(err.take(), "Antigravity mcp_config.json not updated: " + c.error + "\n");
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_TRUE(fs::exists(config / "plugins/quillbarrow/hooks.json"));
  }
}

TEST_F(Antigravity, PluginFiles) {
  const fs::path plugin = config / "plugins/quillbarrow";
  // Blank space is cut from both ends of the instructions, while the indent inside them stays: the
  // agent file ends in "Line one\n  line two\n", with exactly one line feed.
  EXPECT_TRUE(prepare_antigravity_files("  Line one\n  line two\n\n", kServers));
  EXPECT_EQ(read_file(plugin / "plugin.json"), R"({
  "description": "Antigravity as a Quillbarrow agent: learning memory, browser testing, and team library.",
  "displayName": "Quillbarrow",
  "name": "quillbarrow",
  "suggestedPrompts": [
    "Recall what we learned on this project and check the repo status",
    "Search the team library for relevant design specs",
    "Run the project's tests and fix any failures"
  ],
  "version": "1.0.0"
})");
  EXPECT_EQ(read_file(plugin / "agents/quillbarrow.md"),
            "---\nname: quillbarrow\n"
            "description: \"Antigravity with Quillbarrow's learning memory, browser testing, and team library.\"\n"
            "mainAgent: true\nsubagent: false\ninheritCustomizations: true\n"
            "tools: [read_file, edit_file, write_file, run_command, manage_task, search_web, invoke_subagent, "
            "define_subagent, manage_subagents, send_message, ask_question, schedule, update_focus, update_steps]\n"
            "---\n\nLine one\n  line two\n");
  // The apostrophe passes through two layers. The shell needs '/opt/O'\''Neil/qb', and JSON
  // doubles the backslash in the file; this C++ literal doubles it once more, hence four.
  const std::string hook = "'/opt/O'\\\\''Neil/qb' memory hook";
  // The two tool events wrap their commands in a group with a matcher, while the other three
  // events list the command entry directly.
  EXPECT_EQ(read_file(plugin / "hooks.json"), R"({
  "quillbarrow": {
    "PostToolUse": [
      {
        "hooks": [
          {
            "command": ")" + hook + R"( tool-failure --antigravity",
            "timeout": 10,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "PreInvocation": [
      {
        "command": ")" + hook + R"( prompt --antigravity",
        "timeout": 15,
        "type": "command"
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": ")" + hook + R"( research --antigravity",
            "timeout": 10,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "SessionStart": [
      {
        "command": ")" + hook + R"( session-start --antigravity",
        "timeout": 20,
        "type": "command"
      }
    ],
    "Stop": [
      {
        "command": ")" + hook + R"( stop --antigravity",
        "timeout": 20,
        "type": "command"
      }
    ]
  }
})");

  // Run again: nothing changes; without the product server an old hooks.json stays.
  for (const char* name : {"plugin.json", "agents/quillbarrow.md", "hooks.json", "../../mcp_config.json"}) {
    // The files are dated an hour back so that any rewrite shows as a changed time, even when it
    // happens within one tick of the file clock. The last name climbs from the plug-in folder to
    // the configuration folder.
    fs::last_write_time(plugin / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const auto hooks_time = fs::last_write_time(plugin / "hooks.json");
  const auto config_time = fs::last_write_time(config / "mcp_config.json");
  // This text differs from the first only in outer blank space, which is trimmed, so the contents
  // come out equal and the files must not be written again.
  EXPECT_TRUE(prepare_antigravity_files("Line one\n  line two", kServers));
  EXPECT_EQ(fs::last_write_time(plugin / "hooks.json"), hooks_time);
  EXPECT_EQ(fs::last_write_time(config / "mcp_config.json"), config_time);
  // Blank instructions are replaced by a default text, so the agent file does change. The empty
  // server list gives no command for the hooks, so the existing hooks.json keeps its time.
  EXPECT_TRUE(prepare_antigravity_files(" \n", {}));
  EXPECT_EQ(fs::last_write_time(plugin / "hooks.json"), hooks_time);
  EXPECT_TRUE(read_file(plugin / "agents/quillbarrow.md")
                  .ends_with("---\n\nYou are Quillbarrow agent running on Antigravity. Use learning memory "
                             "(`memory_search`, `memory_record`) and the team library (`library_search`, "
                             "`library_read`).\n"));
}

TEST_F(Antigravity, PluginThatCannotBeWrittenStartsWithoutTheAgent) {
  // A regular file where a folder is needed makes creating the plug-in folder fail with "Not a
  // directory", whatever rights the user has.
  write_file(config / "plugins", "a file in the way");
  StderrCapture err;
  // No servers are passed, so the MCP step has nothing to report and the plug-in's line is the
  // only output.
  EXPECT_FALSE(prepare_antigravity_files("", {}));
  EXPECT_EQ(err.take(), "Antigravity plugin not written, starting without Quillbarrow agent: create " +
                            (config / "plugins/quillbarrow").string() + ": Not a directory (os error 20)\n");
}

TEST(AntigravityWords, AgentAndConversationArguments) {
  // The agent is added only when the words don't choose one already; both `--agent x` and
  // `--agent=x` count as a choice.
  EXPECT_EQ(antigravity_agent_args({"agy"}), (Words{"agy", "--agent", "quillbarrow"}));
  EXPECT_EQ(antigravity_agent_args({"agy", "--agent=x"}), (Words{"agy", "--agent=x"}));
  EXPECT_EQ(antigravity_agent_args({"agy", "--agent", "x"}), (Words{"agy", "--agent", "x"}));
  EXPECT_EQ(add_conversation_arg({"--dangerously-skip-permissions"}, "c-1"),
            (Words{"--dangerously-skip-permissions", "--conversation", "c-1"}));
  EXPECT_EQ(add_conversation_arg({}, std::nullopt), Words{});
  // A word that already picks a conversation, in short, long or `=` form, keeps the stored id out,
  // so the command line never names two conversations.
  for (const std::string chosen : {"-c", "-r", "--resume", "--continue", "--conversation", "--resume=x", "--conversation=y"}) {
    EXPECT_EQ(add_conversation_arg({chosen}, "c-1"), Words{chosen});
  }
}

// Items are compared in their written form, so one list of strings covers kind, fields and order
// together.
std::vector<std::string> items_written(const std::vector<ChatItem>& items) {
  std::vector<std::string> out;
  for (const ChatItem& item : items) out.push_back(write_chat_item(item));
  return out;
}

TEST(AntigravityTranscripts, StepsBecomeChatItems) {
  // Tool calls get ids from the steps that will hold their results: the two calls of step 7 become
  // agy-8 and agy-9, which are the very steps of the two results that follow. The index of -1
  // gives agy-1, the same as index 0 would.
  const std::string text =
      R"({"step_index":3,"type":"USER_INPUT","content":"<USER_REQUEST>\n  fix   it\n</USER_REQUEST><ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>"})" "\n"
      R"({"step_index":7,"type":"PLANNER_RESPONSE","content":"Looking.","tool_calls":[{"name":"run_command","args":{"CommandLine":"\"make test\"","toolSummary":"Run tests","Cwd":"{\"a\": 1}","N":"nope {"}},{"args":{"Path":"a.txt"}}]})" "\r\n"
      R"({"step_index":8,"type":"GENERIC","status":"DONE","content":"Created At: 1\nCompleted At: 2\nok\nCreated At: 3"})" "\n"
      R"({"step_index":9,"type":"GENERIC","status":"ERROR","content":"bad"})" "\n"
      R"({"step_index":10,"type":"GENERIC","status":"PENDING","content":"…"})" "\n"
      R"({"type":"USER_INPUT","content":"plain <ADDITIONAL_METADATA>meta"})" "\n"
      R"({"step_index":-1,"type":"PLANNER_RESPONSE","content":"  ","tool_calls":[{"name":"read_file","args":{}}]})" "\n"
      "not json\n";
  // Argument strings that hold JSON are unpacked ("\"make test\"" loses its quotes, "{\"a\": 1}"
  // becomes an object), and others like "nope {" stay text. Only the leading Created At and
  // Completed At lines are cut from a result. The pending step, the blank planner text and the
  // line that isn't JSON leave no item.
  EXPECT_EQ(items_written(read_antigravity_transcript(text)),
            (Words{
                R"({"kind":"user","text":"fix   it"})",
                R"({"kind":"text","text":"Looking."})",
                R"({"kind":"tool_use","id":"agy-8","name":"Run tests","input":{"Cwd":{"a":1},"N":"nope {","_kind":"execute","command":"make test","toolSummary":"Run tests"}})",
                R"({"kind":"tool_use","id":"agy-9","name":"tool","input":{"path":"a.txt"}})",
                R"({"kind":"tool_result","tool_use_id":"agy-8","content":"ok\nCreated At: 3","is_error":false})",
                R"({"kind":"tool_result","tool_use_id":"agy-9","content":"bad","is_error":true})",
                R"({"kind":"user","text":"plain"})",
                R"({"kind":"tool_use","id":"agy-1","name":"read_file","input":{"_kind":"read"}})",
            }));
  // The request text folds runs of blank space into one space, unlike the chat item above, which
  // keeps "fix   it".
  EXPECT_EQ(antigravity_request_text("<USER_REQUEST>\n  fix   it\n</USER_REQUEST>"), "fix it");
  EXPECT_EQ(cut_user_request("no markers"), "no markers");
  // Without a closing marker, everything after the opening one counts as the request.
  EXPECT_EQ(cut_user_request("<USER_REQUEST>open ended"), "open ended");
}

TEST(AntigravityTranscripts, LookupSummaryAndBrainEntries) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  env.set("HOME", temp.path().string());
  const fs::path gemini = temp / ".gemini";
  // The first line carries USER_INPUT only as content, and the second holds a blank request.
  // Neither may be taken as the first request, which is the 200 letters of the third line.
  write_file(brain_transcript_path(gemini, "ide-only", "antigravity-ide"),
             "{\"type\":\"PLANNER_RESPONSE\",\"content\":\"USER_INPUT\"}\n"
             "{\"type\":\"USER_INPUT\",\"content\":\"<USER_REQUEST> </USER_REQUEST>\"}\n"
             "{\"type\":\"USER_INPUT\",\"content\":\"<USER_REQUEST>\\n" + std::string(200, 'w') + "</USER_REQUEST>\"}\n");
  EXPECT_EQ(antigravity_transcript_path("ide-only"), brain_transcript_path(gemini, "ide-only", "antigravity-ide"));
  // A conversation found in no folder still gets a path, the one under antigravity-cli; callers
  // that need an existing file use the variant below.
  EXPECT_EQ(antigravity_transcript_path("nowhere"), brain_transcript_path(gemini, "nowhere", "antigravity-cli"));
  EXPECT_EQ(antigravity_transcript_if_present("nowhere"), std::nullopt);
  EXPECT_EQ(find_brain_transcript(gemini, "ide-only"), antigravity_transcript_path("ide-only"));
  for (const std::string bad : {"", "..", "a/b", "x..y"}) {
    EXPECT_EQ(antigravity_transcript_path(bad), std::nullopt);
    EXPECT_EQ(find_brain_transcript(gemini, bad), std::nullopt);
    EXPECT_EQ(antigravity_session_summary(bad), std::nullopt);
  }
  std::optional<AntigravitySummary> summary = antigravity_session_summary("ide-only");
  ASSERT_TRUE(summary);
  // The summary keeps 160 of the 200 characters and marks the cut with an ellipsis.
  EXPECT_EQ(summary->first_request, std::string(160, 'w') + "…");
  EXPECT_TRUE(summary->modified.has_value());
  EXPECT_FALSE(antigravity_session_summary("nowhere"));

  const fs::path brain = gemini / "antigravity-cli/brain";
  write_file(brain / "with-transcript/.system_generated/logs/transcript.jsonl", "");
  fs::create_directories(brain / "bare");
  // Five hours separate the transcript's time from that of the folders just created, so the check
  // can tell which of the two an entry reports.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(brain / "with-transcript/.system_generated/logs/transcript.jsonl", old);
  std::vector<BrainEntry> entries = list_brain_conversations(brain);
  ASSERT_EQ(entries.size(), 2u);
  for (const BrainEntry& e : entries) {
    if (e.id == "with-transcript") EXPECT_EQ(e.time, std::chrono::file_clock::to_sys(old));
    else EXPECT_GT(e.time, std::chrono::file_clock::to_sys(old));  // the folder's own time
  }
  EXPECT_TRUE(list_brain_conversations(temp / "missing").empty());
}

}  // namespace
}  // namespace qb::session::agents
