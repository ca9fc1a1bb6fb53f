// The MCP line protocol of the built `qb mcp`: framing, the four methods, the JSON-RPC errors,
// the feature switches and how tool outcomes are put on the wire, compared line by line.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"

namespace qb::cli::mcp_testing {
namespace {

// Compared word for word with what the server sends. It is pasted into a JSON string below, so it
// must stay free of quotes, backslashes and line breaks.
const std::string kProtocolInstructions =
    "Quillbarrow tracks goals broken into tasks with acceptance criteria. Call get_next_task to find the next "
    "actionable task, set_task_status with in_progress when you start, and complete_task with result pass or fail "
    "(plus notes) when you finish. Use create_goal with plan=true to turn a new goal into tasks.";

// Builds the whole answer line as text, with keys in alphabetical order as the server writes them.
// The id is raw JSON, so a string id would need its own quotes. Empty instructions still leave the
// key in place, with an empty string.
std::string protocol_initialize_answer(const std::string& id, const std::string& version, const std::string& instructions) {
  return "{\"id\":" + id +
         ",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{\"listChanged\":false}},\"instructions\":\"" +
         instructions + "\",\"protocolVersion\":\"" + version +
         "\",\"serverInfo\":{\"name\":\"quillbarrow\",\"version\":\"0.1.0\"}}}";
}

// Keeps the order of the list. An answer without a result makes at() throw, which fails the
// calling test.
std::vector<std::string> protocol_tool_names(const std::string& list_line) {
  std::vector<std::string> names;
  const json answer = json::parse(list_line);
  for (const json& tool : answer.at("result").at("tools")) names.push_back(tool.at("name"));
  return names;
}

TEST(McpProtocol, FramingNotificationsAndErrors) {
  QbHome home;
  // Twenty lines go in and thirteen answers come out. The first seven stay silent: three blank
  // ones, two objects without an id, an array and a bare number. From the first ping on, each line
  // gets one answer, in input order.
  const std::string input =
      "\n"
      "   \t \n"
      "\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"create_goal\",\"arguments\":{\"title\":\"x\"}}}\n"
      "[{\"id\":1,\"method\":\"ping\"}]\n"
      "7\n"
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "{\"id\":\"a\",\"method\":\"ping\"}\n"
      "{\"id\":null,\"method\":\"ping\"}\n"
      "{\"id\":{\"k\":[1,2]},\"method\":\"ping\"}\n"
      "{\n"
      "{\"id\":2,\"method\":\"notifications/initialized\"}\n"
      "{\"id\":3}\n"
      "{\"id\":4,\"method\":\"Ping\"}\n"
      "{\"id\":5,\"method\":\"tools/call\"}\n"
      "{\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"Create_goal\",\"arguments\":{\"title\":\"x\"}}}\n"
      "{\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"create_goa\"}}\n"
      "{\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"list_goals\",\"arguments\":[1]}}\n"
      "{\"id\":9,\"method\":\"ping\"}";  // no final line break: still answered
  // An id that is present but null makes a request, answered with null, while a missing id makes a
  // notification. A missing method or tool name is reported as an empty name. Names are matched
  // with case, so Ping and Create_goal are unknown. For list_goals, arguments given as an array
  // don't prevent an ordinary answer.
  const std::string expected =
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"id\":{\"k\":[1,2]},\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"error\":{\"code\":-32700,\"message\":\"parse error: EOF while parsing an object at line 1 column 1\"},"
      "\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32601,\"message\":\"method not found: notifications/initialized\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32601,\"message\":\"method not found: Ping\"},\"id\":4,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: \"},\"id\":5,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: Create_goal\"},\"id\":6,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: create_goa\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"goals\\\":[]}\",\"type\":\"text\"}],"
      "\"isError\":false,\"structuredContent\":{\"goals\":[]}}}\n"
      "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  EXPECT_EQ(run_mcp_raw(home, input), expected);
  // The tools/call without an id ran nothing.
  EXPECT_EQ(home.sql("SELECT count(*) FROM goals"), "0\n");
  // End of input with nothing read is a success too.
  EXPECT_EQ(run_mcp_raw(home, ""), "");
}

TEST(McpProtocol, UnreadableConfigurationEndsBeforeAnyInput) {
  QbHome home;
  // An unclosed table header, which is not valid TOML.
  qb::testing::write_file(home.path() / "config.toml", "[llm\n");
  qb::testing::ProcessOptions options;
  options.stdin_text = "{\"id\":1,\"method\":\"ping\"}\n";
  auto r = home.qb({"mcp"}, options);
  EXPECT_EQ(r.status, 1);
  // The ping was already waiting on standard input, so an empty output shows that the
  // configuration is read before any request is answered.
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST(McpProtocol, InitializeChoosesTheProtocolVersion) {
  QbHome home;
  // The first three versions are known and come back unchanged. The date in the future, the
  // number, the null params and the array params all fall back to 2025-06-18 and are not treated
  // as errors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"protocolVersion\":\"2025-03-26\"}", "2025-03-26"},
      {"{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
      {"{\"protocolVersion\":\"2025-06-18\"}", "2025-06-18"},
      {"{\"protocolVersion\":\"2031-01-01\"}", "2025-06-18"},
      {"{\"protocolVersion\":20250326}", "2025-06-18"},
      {"null", "2025-06-18"},
      {"[\"2025-03-26\"]", "2025-06-18"},
  };
  std::string input, expected;
  int id = 0;
  // Requests and expected answers grow together with ids 1 to 7. One server process gets them all,
  // so this also shows that initialize may be repeated.
  for (const auto& [params, version] : cases) {
    ++id;
    input += "{\"id\":" + std::to_string(id) + ",\"method\":\"initialize\",\"params\":" + params + "}\n";
    expected += protocol_initialize_answer(std::to_string(id), version, kProtocolInstructions) + "\n";
  }
  EXPECT_EQ(run_mcp_raw(home, input), expected);
}

TEST(McpProtocol, CatalogueIsListedWhole) {
  QbHome home;
  // The cursor must have no effect: the list comes back as one page. The comparison with the
  // fixture is byte for byte, so a change to any tool's name, description or schema has to be made
  // there too.
  const std::string out = run_mcp_raw(home, "{\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}\n");
  EXPECT_EQ(out, qb::testing::read_file(qb::testing::source_dir() / "tests/cli/mcp/fixtures/tools_list.jsonl"));
}

TEST(McpProtocol, FeatureSwitchesFilterListAndCalls) {
  QbHome home;
  const std::string list = "{\"id\":1,\"method\":\"tools/list\"}\n";
  const std::string init = "{\"id\":2,\"method\":\"initialize\"}\n";
  // All eighteen tools in catalogue order. The later lists are this one with the tools of the
  // switched-off features taken out.
  const std::vector<std::string> all = {"create_goal",   "plan_goal",       "list_goals",     "get_next_task",
                                        "get_task",      "set_task_status", "complete_task",  "add_pattern",
                                        "run_web_test",  "search_patterns", "memory_record",  "memory_search",
                                        "prior_work",    "library_search",  "library_read",   "library_list",
                                        "remote_browser", "notify_user"};
  EXPECT_EQ(protocol_tool_names(mcp_output_lines(run_mcp_raw(home, list)).at(0)), all);

  // The switch is set by a separate process and has to reach the servers started afterwards
  // through what is stored in the home folder.
  ASSERT_EQ(home.qb({"agent", "off", "goals"}).status, 0);
  auto lines = mcp_output_lines(run_mcp_raw(home, list + init));
  ASSERT_EQ(lines.size(), 2u);
  // Nine of the eighteen are left. Both pattern tools go as well, so they belong to goals although
  // their names don't say so.
  EXPECT_EQ(protocol_tool_names(lines[0]),
            (std::vector<std::string>{"run_web_test", "memory_record", "memory_search", "prior_work", "library_search",
                                      "library_read", "library_list", "remote_browser", "notify_user"}));
  // The instructions speak only of goals and tasks, so with goals off they are sent empty.
  EXPECT_EQ(lines[1], protocol_initialize_answer("2", "2025-06-18", ""));
  // A switched-off tool is refused before its arguments are read; nothing is stored.
  EXPECT_EQ(run_mcp_raw(home, tool_request(3, "create_goal", {{"title", "Ship it"}}).dump() + "\n"),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"`create_goal` is turned off in "
            "Quillbarrow (turn it on with `qb agent on goals`)\",\"type\":\"text\"}],\"isError\":true}}\n");
  EXPECT_EQ(home.sql("SELECT count(*) FROM goals"), "0\n");

  // Goals are still off from before, so now only the tool that belongs to no feature remains.
  ASSERT_EQ(home.qb({"agent", "off", "memory_tools", "library", "web_tests"}).status, 0);
  EXPECT_EQ(run_mcp_raw(home, list),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{\"_meta\":{\"anthropic/alwaysLoad\":false},"
            "\"description\":\"Send the user a notification on this computer and their paired phone. Use it ONLY when the user "
            "asked to be notified (e.g. \\\"tell me when it's done\\\", \\\"ping me if the tests fail\\\"), when that "
            "moment comes. Don't use it to ask a question: questions and permission prompts notify the user by "
            "themselves.\",\"inputSchema\":{\"additionalProperties\":false,\"properties\":{\"message\":{\"description\":"
            "\"What happened, in one or two short sentences\",\"type\":\"string\"},\"title\":{\"description\":"
            "\"Optional; defaults to the session's name\",\"type\":\"string\"}},\"required\":[\"message\"],\"type\":"
            "\"object\"},\"name\":\"notify_user\"}]}}\n");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"memory_search", "memory_tools"}, {"library_list", "library"}, {"run_web_test", "web_tests"},
      {"remote_browser", "web_tests"}};
  for (const auto& [tool, feature] : refused) {
    // No arguments are passed, so a tool that needs some would complain about them if the switch
    // were not checked first.
    ToolAnswer a = call_one(home, tool);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "`" + tool + "` is turned off in Quillbarrow (turn it on with `qb agent on " + feature + "`)");
  }
}

TEST(McpProtocol, SwitchTakesEffectWhileTheServerRuns) {
  // The second request is written only after the first is answered and `qb agent off` has
  // finished; the server must see the switch without being restarted.
  QbHome home;
  // The script's working folder, holding the pipe and the output file.
  qb::testing::TempDir pipes;
  // Opening a named pipe blocks until the other end is opened too, so the server starts in the
  // background and the shell then opens the writing end. Descriptor 3 stays open between the
  // requests; closing it earlier would end the server's input. The output file appears only once
  // the pipe is open, which is why grep's errors are dropped. Closing descriptor 3 at the end lets
  // the server finish, and wait holds cat back until it has.
  const std::string script =
      "mkfifo in; \"$QB\" mcp <in >out & "
      "exec 3>in; "
      "printf '%s\\n' '{\"id\":1,\"method\":\"initialize\"}' >&3; "
      "while ! grep -q '\"id\":1' out 2>/dev/null; do sleep 0.05; done; "
      "\"$QB\" agent off goals >/dev/null; "
      "printf '%s\\n' '{\"id\":2,\"method\":\"initialize\"}' >&3; "
      "exec 3>&-; wait; cat out";
  qb::testing::ProcessOptions options;
  options.cwd = pipes.path();
  // The shell starts qb itself, so the variables are set by hand. The server and the agent command
  // must share one home for the switch to be seen.
  options.env["QB"] = qb::testing::qb_path().string();
  options.env["QUILLBARROW_HOME"] = home.path().string();
  options.env["HOME"] = (home.path() / "user").string();
  auto r = qb::testing::run_process({"sh", "-c", script}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, protocol_initialize_answer("1", "2025-06-18", kProtocolInstructions) + "\n" +
                       protocol_initialize_answer("2", "2025-06-18", "") + "\n");
}

TEST(McpProtocol, RemoteBrowserWithoutARun) {
  QbHome home;
  qb::testing::ProcessOptions options;
  // Left without a value, so that a browser code in the environment of whoever runs the tests
  // can't change the answers.
  options.env["QUILLBARROW_BROWSER_CODE"] = std::nullopt;
  std::string input;
  // The first three show that a missing run is reported before the action's name or the shape of
  // args is looked at: Stop is no known action, and neither a string nor an array is a usable
  // args. Lowercase stop has a wording of its own. In the last two the action itself is at fault,
  // and that is reported first.
  const std::vector<json> calls = {
      {{"action", "screenshot"}},
      {{"action", "Stop"}, {"args", "x"}},
      {{"action", "navigate"}, {"args", {1, 2}}},
      {{"action", "stop"}},
      {{"action", 5}},
      {{"browser", "abc"}},
  };
  // The id is the position in calls, starting at 0. Answers come back in input order, so line i
  // belongs to call i.
  for (size_t i = 0; i < calls.size(); ++i) input += tool_request(int(i), "remote_browser", calls[i]).dump() + "\n";
  options.stdin_text = input;
  auto r = home.qb({"mcp"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = mcp_output_lines(r.out);
  ASSERT_EQ(lines.size(), calls.size());
  const std::vector<std::string> expected = {
      "no run is open in a remote browser; use start first",
      "no run is open in a remote browser; use start first",
      "no run is open in a remote browser; use start first",
      "no run is open; use start first",
      "argument action must be a string",
      "missing required argument action",
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    ToolAnswer a = tool_answer(json::parse(lines[i]));
    EXPECT_TRUE(a.is_error) << calls[i].dump();
    EXPECT_EQ(a.text, expected[i]) << calls[i].dump();
  }
}

TEST(McpProtocol, BadLinesAreAnsweredOrEndTheLoop) {
  QbHome home;
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string pong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // Parse errors carry a null id, since no id could be read from the line.
  auto parse_error = [](const std::string& why) {
    return "{\"error\":{\"code\":-32700,\"message\":\"parse error: " + why + "\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  };
  // A line that is not UTF-8 (a stray byte inside a string, or a lone one, blank as it may look)
  // ends the server with an error, unanswered; what came before it was answered.
  for (const std::string bad : {"{\"id\":1,\"method\":\"pi\xffng\"}", "\xc3", " \xa0 "}) {
    qb::testing::ProcessOptions options;
    // The same ping stands before and after the bad line, so a single pong in the output proves
    // that the server stopped there. Of the three bad lines, ff occurs nowhere in UTF-8, c3 opens
    // a sequence that never continues, and a0 is a continuation byte with nothing before it.
    options.stdin_text = ping + bad + "\n" + ping;
    auto r = home.qb({"mcp"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, pong);
    EXPECT_EQ(r.err, "Error: reading standard input: a line is not valid UTF-8\n");
  }
  // Nesting far deeper than the reader allows.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']') + "\n";
  // The brackets are balanced, 100000 each way, so depth is the only thing wrong with the line.
  // The ping after it must still be answered, which shows that the parser neither crashed nor
  // ended the loop.
  std::string out = run_mcp_raw(home, deep + ping);
  auto lines = mcp_output_lines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]).at("error").at("code"), -32700);
  EXPECT_EQ(lines[1] + "\n", pong);
  // A 100 MiB line is skipped to its end without being held whole: the server's peak memory
  // stays well under what the line alone would take.
  qb::testing::TempDir rss_dir;
  qb::testing::ProcessOptions options;
  // The padding alone is 104857600 bytes against a limit of 67108864. The line is valid JSON with
  // id 1, yet its error carries a null id because it is never parsed. The ping that follows shows
  // that reading resumed at the next line.
  options.stdin_text = "{\"id\":1,\"method\":\"ping\",\"pad\":\"" + std::string(size_t{100} << 20, 'x') + "\"}\n" + ping;
  options.env["QUILLBARROW_HOME"] = home.path().string();
  options.env["HOME"] = (home.path() / "user").string();
  // GNU time reports the peak resident size in KiB. It goes to a file so that it can't mix with
  // the server's error output, and time passes on the server's exit status.
  auto r = qb::testing::run_process(
      {"/usr/bin/time", "-f", "%M", "-o", (rss_dir / "rss").string(), qb::testing::qb_path().string(), "mcp"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, parse_error("line longer than 64 MiB") + pong);
  // 100 * 1024 KiB is 100 MiB, the size of the padding, so a server that had kept the whole line
  // would exceed it.
  EXPECT_LT(std::stol(qb::testing::read_file(rss_dir / "rss")), 100L * 1024) << "peak resident KiB";
}

}  // namespace
}  // namespace qb::cli::mcp_testing
