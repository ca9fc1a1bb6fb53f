// The graph memory client, its tools and the graph sync against the fake graph server
// (tests/fakes/fake_graphiti.mjs, on the official MCP SDK) in both reply modes, with scripted
// failures in front of it; the event-stream reader and the duplicate choice on their own.
#include <gtest/gtest.h>

#include <chrono>

#include "memory/graph/client.hpp"
#include "memory/graph/sync.hpp"
#include "memory/graph/tools.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/node_fake.hpp"
#include "memory/recall/graph_facts.hpp"
#include "platform/fs/files.hpp"

namespace qb::memory::test {
namespace {

using namespace qb::memory::graph;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each case gets its own fake server process, started in the reply mode given by the test
// parameter, and an empty ledger. Cases steer the server through control() and look at what
// reached it through state().
class GraphFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<NodeFake>("fake_graphiti.mjs", std::vector<std::string>{GetParam()});
  }
  // The URL comes from the running fake, so this works only after SetUp. Extra settings are laid
  // over the defaults, which lets a case turn the graph off or shrink a time limit.
  settings::MemoryConfig config(settings::SettingsMap extra = {}) {
    settings::SettingsMap map = {{"GRAPHITI_MCP_URL", fake_->url("/mcp")},
                                 {"QB_AGENT_MEMORY_GRAPH", "on"},
                                 {"QB_MEMORY_NET_TIMEOUT_SECS", "3"}};
    for (auto& [k, v] : extra) map[k] = v;
    return settings::config_from_env(dir_.path(), dir_ / ".env", map);
  }
  // Posts to the fake's control routes: "script" lines up replies for coming requests, "hide"
  // keeps accepted episodes out of sight, and "episodes" puts episodes straight into the graph.
  json control(const std::string& route, const json& body) {
    HttpClient http;
    auto r = http.post(fake_->url("/control/" + route), {{"Content-Type", "application/json"}}, body.dump());
    return json::parse(r.body);
  }
  json state() { return json::parse(HttpClient().get(fake_->url("/control/state")).body); }
  // Writes to the ledger only; the graph hears of the learning when a sync runs.
  Episode learn(Space space, const std::string& text) {
    Episode e = new_episode("ann", space, Kind::decision, std::string("qb"), text);
    learnlog::insert_episode(ledger_, e, false, std::nullopt);
    return e;
  }

  // Must stay above ledger_, which opens a file in this directory while the members are
  // initialised. Members are destroyed in reverse order, so the ledger goes first.
  qb::testing::TempDir dir_;
  ledger::Ledger ledger_ = ledger::open_ledger(dir_ / "ledger.db");
  std::unique_ptr<NodeFake> fake_;
};

TEST_P(GraphFixture, SessionToolsAndIds) {
  auto client = graph_enabled(config());
  ASSERT_TRUE(client.session_id);
  EXPECT_EQ(graph_status(client)["status"], "ok");
  Episode e = new_episode("ann", Space::team, Kind::decision, std::string("qb"), "Use -j4 for builds");
  graph_add_memory(client, e);
  auto episodes = graph_get_episodes(client, "team", 10);
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].name, "decision ep-" + e.uuid);
  EXPECT_FALSE(episodes[0].created_at.empty());
  // The space of the learning is its group in the graph, so a team learning must not show up under
  // private.
  EXPECT_TRUE(graph_get_episodes(client, "private", 10).empty());
  EXPECT_EQ(graph_search_facts(client, "builds", {"private", "team"}, 8),
            std::vector<std::string>{"[decision] In project qb, ann noted: Use -j4 for builds"});

  auto requests = state()["requests"];
  // Two handshake messages and five tool calls: status, add, two listings and the search.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0]["method"], "initialize");
  EXPECT_EQ(requests[0]["id"], 0);
  // The session id is handed out in the reply to initialize, so this request cannot carry one, and
  // the later ones must.
  EXPECT_EQ(requests[0]["session"], nullptr);
  EXPECT_EQ(requests[0]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(requests[0]["version"], "2025-06-18");
  EXPECT_EQ(requests[0]["agent"], "quillbarrow-memory/0.1.0");
  EXPECT_EQ(requests[1]["method"], "notifications/initialized");
  EXPECT_EQ(requests[1]["session"], *client.session_id);
  // Request 2 has id 1 and request 6 has id 5, because the notification at index 1 uses up no
  // number.
  for (int i = 2; i < 7; ++i) EXPECT_EQ(requests[i]["id"], i - 1);  // 1 to 5 on one client
  auto again = graph_enabled(config());
  graph_status(again);
  EXPECT_EQ(state()["requests"].back()["id"], 1);  // a new client starts at 1
}

TEST_P(GraphFixture, HandshakeRetryAndRefusal) {
  // One entry answers one request. The second initialize finds the script empty and gets the real
  // reply.
  control("script", json::array({{{"method", "initialize"}, {"status", 503}, {"body", "starting"}}}));
  auto start = Clock::now();
  auto client = graph_enabled(config());
  // The lower bound shows that the client paused before trying again, rather than repeating the
  // request at once.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(740));
  EXPECT_TRUE(client.session_id);

  control("script", json::array({{{"method", "initialize"}, {"status", 401}, {"body", "who?"}}}));
  start = Clock::now();
  // A 401 is final: no second try, and the text lacks the "graphiti handshake:" start that the
  // error after two failed tries has.
  EXPECT_EQ(qb::testing::error_chain_of([&] { graph_enabled(config()); }), "graphiti: HTTP 401 Unauthorized: who?");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700));

  control("script", json::array({{{"method", "initialize"}, {"status", 503}, {"body", "a"}},
                                 {{"method", "initialize"}, {"status", 500}, {"body", "b"}}}));
  // Both tries fail, and the error reports the last one, b, not the first.
  EXPECT_EQ(qb::testing::error_chain_of([&] { graph_enabled(config()); }),
            "graphiti handshake: graphiti: HTTP 500 Internal Server Error: b");

  auto off = config({{"QB_AGENT_MEMORY_GRAPH", "off"}});
  // Reading the state adds nothing to this list, so an equal count afterwards means that the
  // turned-off graph sent no request.
  const size_t before = state()["requests"].size();
  EXPECT_EQ(error_of([&] { graph_enabled(off); }), "the memory graph is turned off (QB_AGENT_MEMORY_GRAPH=off)");
  EXPECT_EQ(state()["requests"].size(), before);
}

TEST_P(GraphFixture, ToolResultsAndRawReplies) {
  // One client serves the whole case. The handshake takes id 0 and each call the next number, and
  // the raw replies below have those numbers written in, so adding, removing or moving a call
  // means renumbering the ones after it.
  auto client = graph_enabled(config());
  auto raw = [&](const std::string& content_type, const std::string& body) {
    control("script", json::array({{{"method", "tools/call"},
                                    {"status", 200},
                                    {"headers", {{"content-type", content_type}}},
                                    {"body", body}}}));
  };
  // A reply split over two data lines after a notification event; its id is the call's (1).
  raw("text/event-stream; charset=utf-8",
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"structuredContent\":\n"
      "data: {\"result\":[1,2]}}}\n\n");
  // The two data lines are joined into one JSON text, the notification is passed over, and the
  // inner "result" is unwrapped.
  EXPECT_EQ(graph_call_tool(client, "x", json::object()), json::array({1, 2}));
  // The same words in capitals are no event stream: read as JSON, which this is not.
  raw("TEXT/EVENT-STREAM", "data: {}\n\n");
  EXPECT_FALSE(error_of([&] { graph_call_tool(client, "x", json::object()); }).empty());
  // An id sent as text does not answer a request whose id is a number.
  raw("text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{}}\n\n");
  EXPECT_EQ(error_of([&] { graph_call_tool(client, "x", json::object()); }),
            "no response for request 3 in event stream");
  raw("application/json", R"({"jsonrpc":"2.0","id":4,"result":{"structuredContent":{"facts":[]}}})");
  // Without an inner "result" the structured content is returned as it stands.
  EXPECT_EQ(graph_call_tool(client, "x", json::object()), json({{"facts", json::array()}}));
  raw("application/json", R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"not json"}]}})");
  // Text content that does not parse as JSON is wrapped as a message instead of failing the call.
  EXPECT_EQ(graph_call_tool(client, "x", json::object()), json({{"message", "not json"}}));
  raw("application/json", R"({"jsonrpc":"2.0","id":6,"result":{"isError":true,"content":[{"type":"text","text":"boom"}]}})");
  // With isError set, the same wrapped content becomes the error text, after the name of the tool.
  EXPECT_EQ(error_of([&] { graph_call_tool(client, "add_memory", json::object()); }),
            R"(add_memory: {"message":"boom"})");
  raw("application/json", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad arguments"}})");
  // A protocol error gives the tool name and the server's message; the code is dropped.
  EXPECT_EQ(error_of([&] { graph_call_tool(client, "search_nodes", json::object()); }), "search_nodes: bad arguments");
  raw("application/json", "");
  // An empty body counts as an empty message, not as an error. This call still uses up id 8, so
  // the next reply carries 9.
  EXPECT_EQ(graph_call_tool(client, "x", json::object()), json({{"message", ""}}));
  // Malformed list results read as empty lists or empty texts.
  raw("application/json",
      R"({"jsonrpc":"2.0","id":9,"result":{"structuredContent":{"result":{"facts":[{"fact":"a"},{"x":1},{"fact":"c"}]}}}})");
  // The entry without a "fact" is skipped and the ones around it keep their order.
  EXPECT_EQ(graph_search_facts(client, "q", {"team"}, 8), (std::vector<std::string>{"a", "c"}));
  raw("application/json",
      R"({"jsonrpc":"2.0","id":10,"result":{"structuredContent":{"result":{"nodes":[{"name":"n"},{"name":5}]}}}})");
  auto nodes = graph_search_nodes(client, "q", {"team"}, 8);
  // The node whose name is a number is dropped. The one that only lacks a summary stays, with an
  // empty text.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].summary, "");
  raw("application/json", R"({"jsonrpc":"2.0","id":11,"result":{"structuredContent":{"result":[1]}}})");
  EXPECT_TRUE(graph_get_episodes(client, "team", 5).empty());
}

TEST_P(GraphFixture, SyncMovesLearningsThroughTheirStates) {
  auto cfg = config();
  Episode a = learn(Space::private_, "first");
  Episode b = learn(Space::team, "second");
  // Sending is not yet success: both learnings stay queued as attempted until a later run finds
  // them in the graph.
  auto run1 = graph_add_episodes(cfg, ledger_);
  EXPECT_EQ(run1.sent, 2u);
  EXPECT_EQ(ledger::ingest_queue(ledger_).size(), 2u);
  EXPECT_EQ(ledger::ingest_queue(ledger_)[0].state, ledger::IngestState::attempted);
  // This run finds both episodes in the graph, confirms them and sends nothing, which empties the
  // queue.
  auto run2 = graph_add_episodes(cfg, ledger_);
  EXPECT_EQ(run2.confirmed, 2u);
  EXPECT_EQ(run2.sent, 0u);
  EXPECT_TRUE(ledger::ingest_queue(ledger_).empty());

  // Accepted but never stored: still extracting inside the window, sent again after it.
  control("hide", {{"hide", true}});
  learn(Space::private_, "third");
  EXPECT_EQ(graph_add_episodes(cfg, ledger_).sent, 1u);
  // The learning is attempted but not listed, and its resend window is still open, so it is only
  // counted as extracting.
  auto waiting = graph_add_episodes(cfg, ledger_);
  EXPECT_EQ(waiting.extracting, 1u);
  EXPECT_EQ(waiting.sent, 0u);
  // With a window of 0 minutes the same learning is due at once, so it counts as sent and no
  // longer as extracting.
  auto resend = graph_add_episodes(config({{"QB_MEMORY_RESEND_MINUTES", "0"}}), ledger_);
  EXPECT_EQ(resend.sent, 1u);
  EXPECT_EQ(resend.extracting, 0u);
  control("hide", {{"hide", false}});

  // Duplicates of one learning: the two later ones go; a name without a UUID after "ep-" stays.
  control("episodes", json::array({{{"uuid", "g1"}, {"name", "worked ep-" + a.uuid}, {"group_id", "private"},
                                    {"created_at", "2030-01-01T00:00:03Z"}},
                                   {{"uuid", "g2"}, {"name", "worked ep-" + a.uuid}, {"group_id", "private"},
                                    {"created_at", "2030-01-01T00:00:02Z"}},
                                   {{"uuid", "g3"}, {"name", "x ep-not-a-uuid"}, {"group_id", "private"}},
                                   {{"uuid", "g4"}, {"name", "x ep-not-a-uuid"}, {"group_id", "private"}},
                                   {{"uuid", "g5"}, {"name", "worked ep-" + b.uuid}, {"group_id", "private"}}}));
  auto cleaned = graph_add_episodes(cfg, ledger_);
  // The copy of a from the first sync is older than the 2030 dates, so g1 and g2 go. The word
  // before "ep-" plays no part, since that copy is named "decision". g5 stays because b was sent
  // to team, and the same key in another group is no duplicate.
  EXPECT_EQ(cleaned.removed, 2u);
  std::vector<std::string> left;
  // The named copy keeps the reply alive during the loop. Before C++23, looping over
  // state()["episodes"] directly would read from a temporary that is already destroyed.
  const json after = state();
  for (auto& e : after["episodes"]) left.push_back(e["uuid"]);
  for (auto gone : {"g1", "g2"}) EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  for (auto kept : {"g3", "g4", "g5"}) EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
}

TEST_P(GraphFixture, SyncFailures) {
  auto cfg = config();
  learn(Space::private_, "one");
  learn(Space::private_, "two");
  control("script", json::array({{{"method", "tools/call"}, {"status", 500}, {"body", "busy"}}}));
  // The first tools/call is the duplicate listing: it fails before anything is sent.
  EXPECT_EQ(error_of([&] { graph_add_episodes(cfg, ledger_); }), "graphiti: HTTP 500 Internal Server Error: busy");
  // The failed listing left the learning pending, so the next run sends it as if for the first
  // time.
  EXPECT_EQ(ledger::ingest_queue(ledger_)[0].state, ledger::IngestState::pending);

  // Listing of both groups passes, then add_memory is refused at once.
  control("script", json::array({{{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"status", 422}, {"body", "bad episode"}}}));
  // The 1 ms stalls only use up script entries, so the two listings get their real replies and the
  // 422 lands on add_memory. A 422 is not tried again, and one refusal ends the run before the
  // second learning.
  EXPECT_EQ(qb::testing::error_chain_of([&] { graph_add_episodes(cfg, ledger_); }),
            "sent 0 of 2: graphiti: HTTP 422 Unprocessable Entity: bad episode");
  // One more call passes than in the run above, since there is now an attempted learning to look
  // for in the graph. Both tries of add_memory then get a 503, and the error carries the body of
  // the second.
  control("script", json::array({{{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"status", 503}, {"body", "a"}},
                                 {{"method", "tools/call"}, {"status", 503}, {"body", "b"}}}));
  // The first learning is now attempted, not in the graph and (window 0) due again: it fails twice.
  EXPECT_EQ(qb::testing::error_chain_of([&] { graph_add_episodes(config({{"QB_MEMORY_RESEND_MINUTES", "0"}}), ledger_); }),
            "sent 0 of 2: graphiti add_memory: graphiti: HTTP 503 Service Unavailable: b");
  // The same order of calls with a single 500: the second try goes through, and the run carries on
  // to the other learning.
  control("script", json::array({{{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"stall_ms", 1}},
                                 {{"method", "tools/call"}, {"status", 500}, {"body", "once"}}}));
  auto ok = graph_add_episodes(config({{"QB_MEMORY_RESEND_MINUTES", "0"}}), ledger_);
  EXPECT_EQ(ok.sent, 2u);
}

TEST_P(GraphFixture, RecallGetsFactsWithinItsBudget) {
  auto cfg = config({{"QB_MEMORY_RECALL_BUDGET_MS", "2500"}});
  auto client = graph_enabled(cfg);
  // Stored through the client, past the ledger, so that recall has exactly one fact to find.
  graph_add_memory(client, new_episode("ann", Space::team, Kind::worked, std::string("qb"), "ccache makes rebuilds fast"));
  auto answered = recall::graph_facts(cfg, "qb", "rebuilds", "task", recall::graph_fact_source());
  EXPECT_EQ(answered.status, recall::GraphStatus::answered);
  EXPECT_EQ(answered.facts, std::vector<std::string>{"[worked] In project qb, ann noted: ccache makes rebuilds fast"});
  // The cache belongs to a project and a task name. An answered recall fills it, and the slow call
  // below lives on it.
  auto cache = recall::digest_cache_path(cfg, "qb", "task");
  EXPECT_NE(qb::testing::read_file(cache).find("ccache makes rebuilds fast"), std::string::npos);

  // A server that never answers in time: the cached facts after the budget.
  auto slow = config({{"QB_MEMORY_RECALL_BUDGET_MS", "300"}});
  // The stall of 2000 ms is far longer than the budget of 300 ms, so the server cannot answer in
  // time.
  control("script", json::array({{{"method", "initialize"}, {"stall_ms", 2000}}}));
  auto start = Clock::now();
  auto cached = recall::graph_facts(slow, "qb", "rebuilds", "task", recall::graph_fact_source());
  // 1500 ms leaves room for a slow machine but is still shorter than the stall, so a call that
  // waited for the server would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(cached.status, recall::GraphStatus::cached);
  EXPECT_EQ(cached.facts, answered.facts);
  // The earlier entry was spent on the call before, so the stall has to be set up again.
  control("script", json::array({{{"method", "initialize"}, {"stall_ms", 2000}}}));
  // Nothing was ever answered for project "other", so there is no cache to fall back on and the
  // status is offline, not cached.
  EXPECT_EQ(recall::graph_facts(slow, "other", "rebuilds", "task", recall::graph_fact_source()).status,
            recall::GraphStatus::offline);
}

TEST_P(GraphFixture, TenThousandEpisodes) {
  json many = json::array();
  // The last part of the name repeats after 9990: numbers 0 and 9990 both end in twelve zeros but
  // begin with 00000000 and 00002706. Ten such pairs would be taken for duplicates if only the end
  // of the UUID were compared.
  for (int i = 0; i < 10000; ++i)
    many.push_back({{"uuid", "u" + std::to_string(i)},
                    {"name", fmt::format("worked ep-{:08x}-0000-4000-8000-{:012x}", i, i % 9990)},
                    {"group_id", "team"},
                    {"created_at", fmt::format("2026-01-01T00:00:{:02}Z", i % 60)}});
  control("episodes", many);
  auto client = graph_enabled(config());
  // The full count shows that one listing can return all of them, without being cut short.
  EXPECT_EQ(graph_get_episodes(client, "team", 10000).size(), 10000u);
  EXPECT_EQ(graph_remove_duplicates(client), 0u);  // every name differs in its first part
}

// Runs every TEST_P above twice, once with plain JSON replies and once with event streams. The
// TEST cases below need no server and run once.
INSTANTIATE_TEST_SUITE_P(ReplyModes, GraphFixture, ::testing::Values("json", "sse"));

TEST(GraphEventStream, ReadsTheMatchingEvent) {
  const json id = 7;
  // The space after "data:" is optional, and the two lines form one value.
  EXPECT_EQ(match_event_stream("data: {\"id\":7,\"x\":\ndata:1}\n\n", id)["x"], 1);
  // Line ends of the CRLF kind are accepted, and the end of the text closes the last event.
  EXPECT_EQ(match_event_stream("data: {\"id\":7,\"x\":\r\ndata: 2}", id)["x"], 2);  // no closing blank line
  // When two events carry the id, the later one wins: 3, not 1. The comment line between them is
  // ignored.
  EXPECT_EQ(match_event_stream("data: {\"id\":7,\"x\":1}\n\n: comment\ndata: {\"id\":7,\"x\":3}\n\n", id)["x"], 3);
  // An event that is not valid JSON is skipped and does not end the search.
  EXPECT_EQ(match_event_stream("data: broken\n\ndata: {\"id\":7}\n\n", id), json({{"id", 7}}));
  // nlohmann::json treats 7 and 7.0 as equal, so a plain comparison would accept the first body.
  // The kind of number has to match as well.
  for (std::string body : {"data: {\"id\":7.0}\n\n", "data: {\"id\":\"7\"}\n\n", "", "data: {\"id\":8}"})
    EXPECT_EQ(error_of([&] { match_event_stream(body, id); }), "no response for request 7 in event stream") << body;
}

TEST(GraphDuplicates, KeysAndChoice) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Four spellings of a UUID are accepted, and the key is returned as written. The same UUID in
  // two spellings therefore gives two different keys.
  for (const std::string& ok : std::vector<std::string>{u, "0F8FAD5BD9CB469FA16570867728950E", "{" + u + "}", "urn:uuid:" + u})
    EXPECT_EQ(duplicate_key("worked ep-" + ok), ok) << ok;
  // Everything after "ep-" must be the UUID: one space before or after it, or one more letter, and
  // there is no key.
  for (const std::string& bad : std::vector<std::string>{"worked", "worked ep-", "worked ep-" + u + " ", "worked ep- " + u, "ep-" + u + "x"})
    EXPECT_FALSE(duplicate_key(bad)) << bad;
  EXPECT_EQ(duplicate_key("a ep-x ep-" + u), u);  // the last "ep-" counts

  // Three episodes share a key. a and b have the same date, so the smaller uuid decides and a
  // stays. The fourth has no key and is never a duplicate.
  std::vector<GraphEpisode> episodes = {{"c", "w ep-" + u, "2026-01-03"}, {"b", "w ep-" + u, "2026-01-01"},
                                        {"a", "w ep-" + u, "2026-01-01"}, {"z", "other", ""}};
  auto extra = duplicate_graph_episodes(episodes);
  ASSERT_EQ(extra.size(), 2u);
  // The extras come out by date and then uuid, not in the order of the input, which was c before
  // b.
  EXPECT_EQ(extra[0].uuid, "b");
  EXPECT_EQ(extra[1].uuid, "c");
}

TEST(GraphEpisodeBody, Templates) {
  Episode e = new_episode("ann", Space::team, Kind::decision, std::string("qb"), "Keep builds at -j4.");
  // The text brings its own full stop while the reason below has none. The expected body shows a
  // single stop after each, so one is added only where it is missing.
  e.why = "the box has 8 cores";
  e.instead = "never -j8";
  auto args = add_memory_arguments(e);
  EXPECT_EQ(args["episode_body"],
            "[decision] In project qb, ann noted: Keep builds at -j4. Why it failed: the box has 8 cores. "
            "Instead: never -j8");
  // The UUID at the end of the name is what duplicate_key reads back, so a change to this form
  // would break the recognition of duplicates.
  EXPECT_EQ(args["name"], "decision ep-" + e.uuid);
  EXPECT_EQ(args["group_id"], "team");
  EXPECT_EQ(args["source"], "text");
  EXPECT_EQ(args["source_description"], "quillbarrow team learning (decision)");
  // The graph gets the time the learning was made, not the time it was sent, which may be much
  // later.
  EXPECT_EQ(args["reference_time"], e.created_at);
  // Without its optional parts the body loses the whole phrases, "In project ..." included, and
  // leaves no empty labels behind.
  e.project.reset();
  e.why.reset();
  e.instead.reset();
  EXPECT_EQ(episode_body_text(e), "[decision] ann noted: Keep builds at -j4.");
}

}  // namespace
}  // namespace qb::memory::test
