// The memory tools of the built `qb mcp` on a real ledger with the built-in embedder: recording
// with its placement, supersedes and similar learnings, searching with the graph off, down and
// reachable (tests/fakes/fake_graphiti.mjs), and earlier research.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"
#include "memory/node_fake.hpp"
#include "platform/net/http_client.hpp"

namespace qb::cli::mcp_testing {
namespace {

// Runs the requests in one server with extra environment; the answers as tool answers.
std::vector<ToolAnswer> memory_calls(const QbHome& home, const std::vector<json>& requests,
                                     const std::map<std::string, std::optional<std::string>>& env = {}) {
  // Joins the requests one a line, as run_mcp does, but starts the process itself because run_mcp
  // has no way to pass an environment.
  std::string input;
  for (const json& r : requests) input += r.dump() + "\n";
  qb::testing::ProcessOptions options;
  options.stdin_text = input;
  // The caller's variables go in first. The emplace calls below add a key only where it is not
  // there yet, so a test can set QB_AGENT_ENGINE to "kiro" and keep it, while the other tests get
  // an entry with no value. Assigning after them would throw these defaults away.
  options.env = env;
  options.env.emplace("CLAUDE_CODE_SESSION_ID", std::nullopt);
  options.env.emplace("QB_AGENT_ENGINE", std::nullopt);
  options.env.emplace("QB_AGENT_MEMORY_GRAPH", std::nullopt);
  auto r = home.qb({"mcp"}, options);
  // Standard error is shown when the status is wrong but need not be empty here, unlike in
  // run_mcp_raw.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<ToolAnswer> answers;
  for (const std::string& line : mcp_output_lines(r.out)) answers.push_back(tool_answer(json::parse(line)));
  // Only an EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
  // Callers therefore check the size themselves before indexing.
  EXPECT_EQ(answers.size(), requests.size());
  return answers;
}

// The exact `graph` text of a recording when the test has not turned the graph on.
const std::string kGraphOff = "kept in the local ledger (the memory graph is turned off)";

TEST(McpMemoryTools, RecordChecksArgumentsBeforeStoringAnything) {
  QbHome home;
  struct Case {
    json args;
    std::string error;
  };
  // A blank `content` is reported under the name the caller used, while a call with neither name
  // is told about `text`. Space names are matched by case, so "Team" is unknown. `supersedes` is
  // refused both as a list of numbers and as an object, and a blank `why` counts as none.
  const std::vector<Case> cases = {
      {json::object(), "missing required argument text"},
      {{{"content", "   "}}, "missing required argument content"},
      {{{"text", "x"}, {"space", "Team"}}, "unknown memory space `Team` (use private or team)"},
      {{{"text", "x"}, {"supersedes", {1, 2}}}, "supersedes must be a list of learning ids"},
      {{{"text", "x"}, {"supersedes", {{"id", "a"}}}}, "supersedes must be a list of learning ids"},
      {{{"text", "Retrying the flaky upload"}, {"kind", "failed"}, {"why", "   "}},
       "a failed learning needs `why`: what made the approach fail"},
  };
  std::vector<json> requests;
  for (size_t i = 0; i < cases.size(); ++i) requests.push_back(tool_request(int(i), "memory_record", cases[i].args));
  // Searches for words of the last refused learning, in the same server and after all the
  // refusals, so a learning stored before its check failed would have a chance to show up.
  requests.push_back(tool_request(99, "memory_search", {{"query", "flaky upload"}}));
  auto answers = memory_calls(home, requests);
  ASSERT_EQ(answers.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(answers[i].is_error) << cases[i].args.dump();
    EXPECT_EQ(answers[i].text, cases[i].error) << cases[i].args.dump();
  }
  // The whole value is compared: an empty list and no other member.
  EXPECT_EQ(answers.back().value, json({{"learnings", json::array()}}));
}

TEST(McpMemoryTools, RecordSupersedeSimilarAndSearch) {
  QbHome home;
  const std::string first = "Run the database migrations before starting the integration tests";
  // The first call uses `content` in place of `text` and the kind "Success", which is stored as
  // "worked".
  auto answers = memory_calls(
      home, {tool_request(1, "memory_record", {{"content", first}, {"kind", "Success"}}),
             tool_request(2, "memory_record",
                          {{"text", "The integration tests need a migrated database with seeded fixtures"}, {"kind", "worked"}})});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_FALSE(answers[0].is_error) << answers[0].text;
  // A reference into `answers`, valid only until `answers` is assigned again for the third
  // learning. The ids needed after that are copied into strings.
  const json& episode = answers[0].value["episode"];
  EXPECT_EQ(episode["kind"], "worked");
  EXPECT_EQ(episode["text"], first);
  EXPECT_EQ(episode["space"], "private");
  EXPECT_EQ(episode["project"], "work");
  // No engine was set for this run, so the member is left out; the later run with "kiro" has it.
  EXPECT_FALSE(episode.contains("agent"));
  EXPECT_EQ(answers[0].value["graph"], kGraphOff);
  // Members with nothing to report are left out, not sent as null or as an empty list.
  for (const char* absent : {"similar", "note", "superseded"}) EXPECT_FALSE(answers[0].value.contains(absent)) << absent;
  const std::string first_id = episode["uuid"];

  // The second is close to the first: reported as similar, with the note.
  ASSERT_FALSE(answers[1].is_error) << answers[1].text;
  ASSERT_EQ(answers[1].value["similar"].size(), 1u) << answers[1].value.dump();
  // Compares the whole object, so a similar learning carries these four members and no more.
  EXPECT_EQ(answers[1].value["similar"][0],
            json({{"id", first_id}, {"kind", "worked"}, {"text", first}, {"created_at", episode["created_at"]}}));
  // Checks the note by its length alone: an edit that changes the length fails here, one that
  // keeps it does not.
  EXPECT_EQ(answers[1].value["note"].get<std::string>().size(), 253u);
  const std::string second_id = answers[1].value["episode"]["uuid"];

  // A third supersedes the first (given as one text): superseded, so not similar; an unknown id
  // fails after storing, and the same learning recorded again is the stored one.
  const std::string third = "Always run database migrations before any integration test";
  // The four requests run in order against the ledger filled above. The second stores its learning
  // and then fails on the unknown id, which leaves the third to find the same text already there.
  answers = memory_calls(home,
                         {tool_request(3, "memory_record", {{"text", third}, {"supersedes", first_id}}),
                          tool_request(4, "memory_record", {{"text", "Cache the node modules folder"}, {"supersedes", {"nosuch"}}}),
                          tool_request(5, "memory_record", {{"text", "Cache the node modules folder"}, {"supersedes", nullptr}}),
                          tool_request(6, "memory_search", {{"query", "database migrations"}, {"limit", 100}})},
                         {{"QB_AGENT_ENGINE", "kiro"}, {"CLAUDE_CODE_SESSION_ID", "s-9"}});
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_FALSE(answers[0].is_error) << answers[0].text;
  EXPECT_EQ(answers[0].value["superseded"], json::array({first_id}));
  EXPECT_EQ(answers[0].value["episode"]["agent"], "kiro");
  // `similar` may be absent, in which case the empty list stands in and nothing is checked.
  for (const json& s : answers[0].value.value("similar", json::array())) EXPECT_NE(s["id"], first_id);
  EXPECT_TRUE(answers[1].is_error);
  EXPECT_EQ(answers[1].text, "no learning with id nosuch");
  ASSERT_FALSE(answers[2].is_error) << answers[2].text;
  // A null `supersedes` is treated as not given, so it is neither an error nor reported back.
  EXPECT_FALSE(answers[2].value.contains("superseded"));

  // Search: the superseded learning is gone or flagged older; objects carry every member.
  ASSERT_FALSE(answers[3].is_error) << answers[3].text;
  const json& learnings = answers[3].value["learnings"];
  ASSERT_FALSE(learnings.empty());
  bool saw_second = false;
  for (const json& l : learnings) {
    // Each learning must have all eight members, whatever their values, so adding or dropping one
    // means changing this number.
    EXPECT_EQ(l.size(), 8u) << l.dump();
    // The first learning need not be found at all; if it is, it must be flagged.
    if (l["id"] == first_id) { EXPECT_TRUE(l["older"].get<bool>()) << l.dump(); }
    if (l["id"] == second_id) saw_second = true;
  }
  // Guards against a search that passes the check above by returning too little: the second
  // learning was not superseded and has to be there.
  EXPECT_TRUE(saw_second);
  EXPECT_EQ(answers[3].value.size(), 1u) << "the graph is off: learnings only";
  // The uses were counted.
  EXPECT_NE(qb::testing::run_process({"sqlite3", (home.path() / "memory/ledger.db").string(),
                                       "select count(*) from episode_uses where via='search'"})
                .out,
            "0\n");
}

TEST(McpMemoryTools, SearchAndPriorWorkLimits) {
  QbHome home;
  struct Case {
    const char* tool;
    json args;
    std::string error;  // empty: succeeds
  };
  // The two tools treat a bad limit differently: memory_search refuses 0, -1, 2.5 and "5", while
  // prior_work accepts 0, -2 and "2". An `entities` that is not a boolean is no error either.
  const std::vector<Case> cases = {
      {"memory_search", {{"query", "q"}, {"limit", 0}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", -1}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", 2.5}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", "5"}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"entities", "yes"}}, ""},
      {"memory_search", {{"query", " "}}, "missing required argument query"},
      {"prior_work", {{"query", "q"}, {"limit", 0}}, ""},
      {"prior_work", {{"query", "q"}, {"limit", -2}}, ""},
      {"prior_work", {{"query", "q"}, {"limit", "2"}}, ""},
      {"prior_work", json::object(), "missing required argument query"},
  };
  std::vector<json> requests;
  for (size_t i = 0; i < cases.size(); ++i) requests.push_back(tool_request(int(i), cases[i].tool, cases[i].args));
  auto answers = memory_calls(home, requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // An empty expected error means success, so both sides are compared as flags before the text
    // is looked at.
    EXPECT_EQ(answers[i].is_error, !cases[i].error.empty()) << cases[i].args.dump() << answers[i].text;
    if (!cases[i].error.empty()) { EXPECT_EQ(answers[i].text, cases[i].error); }
  }
  // Index 6 is the first prior_work row, with limit 0. A row inserted above it in the table would
  // shift this index.
  EXPECT_EQ(answers[6].value,
            json({{"note", "Nothing researched on this recently."}, {"research", json::array()}}));
}

TEST(McpMemoryTools, GraphDownAndReachable) {
  QbHome home;
  // Down: recording queues, searching says so; both succeed.
  const std::map<std::string, std::optional<std::string>> down = {
      {"QB_AGENT_MEMORY_GRAPH", "on"}, {"GRAPHITI_MCP_URL", "http://127.0.0.1:1/mcp"}, {"QB_MEMORY_NET_TIMEOUT_SECS", "2"}};
  auto answers = memory_calls(home,
                              {tool_request(1, "memory_record", {{"text", "Deploys go through the staging cluster"}}),
                               tool_request(2, "memory_search", {{"query", "staging cluster"}})},
                              down);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_FALSE(answers[0].is_error) << answers[0].text;
  // Only the start is compared, since what follows the colon is not fixed by this test.
  EXPECT_TRUE(answers[0].value["graph"].get<std::string>().starts_with("memory graph offline, queued: ")) << answers[0].value;
  ASSERT_FALSE(answers[1].is_error) << answers[1].text;
  // The learning comes from the local ledger, so an unreachable graph does not hide what was
  // recorded while it was down.
  EXPECT_EQ(answers[1].value["learnings"].size(), 1u);
  EXPECT_TRUE(answers[1].value["graph"].get<std::string>().starts_with("memory graph unreachable: ")) << answers[1].value;

  // Reachable: the queued learning is sent with the next one; facts are found, a repeated and
  // an empty fact are dropped, entities come when asked for.
  qb::memory::test::NodeFake graph("fake_graphiti.mjs", {"json"});
  const std::map<std::string, std::optional<std::string>> up = {
      {"QB_AGENT_MEMORY_GRAPH", "on"}, {"GRAPHITI_MCP_URL", graph.url("/mcp")}, {"QB_MEMORY_NET_TIMEOUT_SECS", "5"}};
  // Uses the same home as the failed run, so its ledger still holds the learning that was queued
  // there.
  answers = memory_calls(home,
                         {tool_request(3, "memory_record", {{"text", "The staging cluster needs a VPN login"}}),
                          tool_request(4, "memory_search", {{"query", "staging cluster"}, {"entities", true}})},
                         up);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value["graph"], "added to the memory graph") << answers[0].text;
  ASSERT_FALSE(answers[1].is_error) << answers[1].text;
  EXPECT_EQ(answers[1].value["facts"].size(), 2u) << answers[1].value;
  // Entities were asked for and none were found, which gives an empty list; the last search does
  // not ask, and there the member is missing.
  EXPECT_EQ(answers[1].value["entities"], json::array());

  qb::HttpClient http;
  // Four facts that must come out as two: the second equals the first once its spaces are trimmed,
  // and the third is blank.
  const std::string facts =
      R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"result":{"facts":[{"fact":"Staging needs the VPN"},{"fact":"  Staging needs the VPN "},{"fact":" "},{"fact":"Logs live in Loki"}]}}}})";
  // Scripts the fake's answer to a tools/call, so it has to be posted before the search that is to
  // receive it. The body is passed as a string, not as nested json.
  http.post(graph.url("/control/script"), {{"Content-Type", "application/json"}},
            json::array({{{"method", "tools/call"}, {"status", 200}, {"headers", {{"content-type", "application/json"}}},
                          {"body", facts}}})
                .dump());
  answers = memory_calls(home, {tool_request(5, "memory_search", {{"query", "staging"}, {"space", "team"}})}, up);
  ASSERT_EQ(answers.size(), 1u);
  // The facts that are kept stay in the order the graph sent them.
  EXPECT_EQ(answers[0].value["facts"], json::array({"Staging needs the VPN", "Logs live in Loki"})) << answers[0].text;
  EXPECT_FALSE(answers[0].value.contains("entities"));
}

}  // namespace
}  // namespace qb::cli::mcp_testing
