// The transcript window and rendering, the turn summariser against a fake model server, and the
// memory worker's queue handling.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_llm.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/recall/recall_support.hpp"
#include "memory/summary/record_helpers.hpp"
#include "memory/summary/turn_summary.hpp"
#include "memory/summary/worker.hpp"
#include "memory/transcript/window.hpp"

namespace qb::memory::summary {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;
using transcript::clip_chars;
using transcript::first_transcript_time;
using transcript::summary_due;
using transcript::transcript_to_text;
using transcript::unsummarised_lines;

std::string summary_line(const Json& j) { return j.dump() + "\n"; }

Json summary_user(const Json& content) { return {{"type", "user"}, {"message", {{"content", content}}}}; }
Json summary_agent(const Json& content) { return {{"type", "assistant"}, {"message", {{"content", content}}}}; }
Json summary_tool_use(const std::string& name, const Json& input) {
  return summary_agent(Json::array({{{"type", "tool_use"}, {"name", name}, {"input", input}}}));
}

class WindowTest : public test::LedgerTest {};

TEST_F(WindowTest, NewLinesFollowTheMark) {
  const std::string three = "a\nb\r\nc\n";
  auto w = unsummarised_lines(ledger_, "s", three);
  EXPECT_EQ(w.total, 3u);
  EXPECT_EQ(w.lines, (std::vector<std::string_view>{"a", "b", "c"}));
  ledger::meta_put(ledger_, "summarised:s", "3");
  w = unsummarised_lines(ledger_, "s", three + "d\ne");
  EXPECT_EQ(w.total, 5u);
  EXPECT_EQ(w.lines, (std::vector<std::string_view>{"d", "e"}));
  for (std::string bad : {"x", "-1", "18446744073709551616", " 3"}) {
    ledger::meta_put(ledger_, "summarised:s", bad);
    EXPECT_EQ(unsummarised_lines(ledger_, "s", three).lines.size(), 3u) << bad;
  }
  ledger::meta_put(ledger_, "summarised:s", "+9");
  EXPECT_TRUE(unsummarised_lines(ledger_, "s", three).lines.empty());
  EXPECT_EQ(unsummarised_lines(ledger_, "t", "").total, 0u);
}

TEST_F(WindowTest, SummaryDueNeedsToolUsesAndSomethingToLearn) {
  std::string text = summary_line(summary_user("look this up"));
  for (int k = 0; k < 3; ++k) text += summary_line(summary_tool_use("Bash", {{"command", "ls"}}));
  EXPECT_FALSE(summary_due(ledger_, "s", text, 3));  // nothing worth a summary
  text += summary_line(summary_tool_use("WebSearch", {{"query", "zig release date"}}));
  EXPECT_TRUE(summary_due(ledger_, "s", text, 4));
  EXPECT_FALSE(summary_due(ledger_, "s", text, 5));
}

TEST(TranscriptText, RendersUserAgentAndToolLines) {
  std::string t;
  t += summary_line(summary_user("<command-name>/x</command-name>"));
  t += summary_line(summary_user("please fix"));
  t += "not json\n";
  t += summary_line(summary_user(Json::array({{{"type", "text"}, {"text", "<system-reminder>"}},
                                              {{"type", "text"}},
                                              {{"type", "tool_result"}, {"content", "fine"}},
                                              {{"type", "tool_result"}, {"is_error", true},
                                               {"content", Json::array({{{"type", "text"}, {"text", "boom"}}})}}})));
  t += summary_line(summary_agent(Json::array({{{"type", "text"}, {"text", "done"}},
                                               {{"type", "tool_use"}, {"name", "Bash"},
                                                {"input", {{"command", "make"}, {"timeout", 5}}}},
                                               {{"type", "tool_use"}, {"input", "x"}},
                                               {{"type", "thinking"}, {"text", "hmm"}}})));
  t += summary_line(summary_agent("plain string content"));
  EXPECT_EQ(transcript_to_text(t),
            "USER: please fix\nUSER: \nTOOL ERROR: [{\"text\":\"boom\",\"type\":\"text\"}]\nAGENT: done\n"
            "TOOL Bash: {\"command\":\"make\",\"timeout\":5}\nTOOL ?: \"x\"");
  EXPECT_EQ(clip_chars("héllo", 2), "hé…");
  EXPECT_EQ(clip_chars("hé", 2), "hé");

  std::string long_text;
  for (int k = 0; k < 50; ++k) long_text += summary_line(summary_user(std::string(999, 'a')));
  std::string rendered = transcript_to_text(long_text);
  ASSERT_TRUE(rendered.starts_with("[earlier part omitted]\n"));
  EXPECT_EQ(rendered.size(), std::string("[earlier part omitted]\n").size() + 40000);
}

TEST(TranscriptText, FirstTimeInUtcWholeSeconds) {
  std::string t = "junk\n" + summary_line({{"timestamp", "yesterday"}}) +
                  summary_line({{"timestamp", "2025-03-01T10:00:05.750+02:00"}}) +
                  summary_line({{"timestamp", "2025-03-01T00:00:00Z"}});
  EXPECT_EQ(first_transcript_time(t), "2025-03-01T08:00:05Z");
  EXPECT_EQ(first_transcript_time("{}\n"), std::nullopt);
}

TEST(RecordHelpers, TidyWhyInstead) {
  auto [why, instead] = tidy_why_instead(std::string(" \n it broke \t"), std::string("  "));
  EXPECT_EQ(why, "it broke");
  EXPECT_EQ(instead, std::nullopt);
  auto [w2, i2] = tidy_why_instead(std::nullopt, std::string("use x"));
  EXPECT_EQ(w2, std::nullopt);
  EXPECT_EQ(i2, "use x");
}

class SearchForRecordTest : public test::RecallTest {};

TEST_F(SearchForRecordTest, NeverItselfAndAtMostN) {
  Episode mine = add(test::make_episode("ep-mine", "2025-01-01T00:00:00Z", "npm test needs node 20 in this repo"),
                     test::sim(1));
  EXPECT_TRUE(search_for_record(ledger_, mine, 3, models_).empty());
  for (int k = 0; k < 5; ++k)
    add(test::make_episode("ep-" + std::to_string(k), "2025-01-0" + std::to_string(3 + k) + "T00:00:00Z",
                           "node " + std::to_string(18 + k) + " breaks the npm test run on CI " + std::to_string(k)),
        test::sim(0.9f - 0.1f * k, 0.3f, 1 + k));
  auto hits = search_for_record(ledger_, mine, 3, models_);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) {
    EXPECT_NE(h.episode.uuid, "ep-mine");
    EXPECT_TRUE(h.similarity && *h.similarity >= 0);
  }
}

// A session folder, a transcript with four tool uses and a web lookup, and a model server.
class SummariserTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir_;
  test::FakeModels models_;
  test::EnvGuard env_{{{"QB_CLAUDE_BIN", (dir_ / "no-claude").string()}, {"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()},
                       {"HOME", (dir_ / "home").string()}}};
  fs::path transcript_ = dir_ / "t.jsonl";
  fs::path cwd_ = dir_ / "proj";
  settings::MemoryConfig config_ = [this] {
    settings::MemoryConfig c;
    c.home = dir_ / "mem";
    c.user_id = "ann";
    c.llm_provider = "openai";
    c.llm_model = "m";
    c.llm_timeout = std::chrono::seconds(20);
    return c;
  }();

  void SetUp() override {
    fs::create_directories(cwd_);
    std::string t = summary_line({{"type", "user"}, {"timestamp", "2025-03-01T10:00:00Z"},
                                  {"message", {{"content", "find the zig release"}}}});
    for (int k = 0; k < 3; ++k) t += summary_line(summary_tool_use("Bash", {{"command", "ls"}}));
    t += summary_line(summary_tool_use("WebSearch", {{"query", "zig release date"}}));
    write_file(transcript_, t);
  }
  static Json openai_reply(const Json& answer) {
    Json body;
    body["choices"] = Json::array({{{"message", {{"content", answer.dump()}}}}});
    return {{"status", 200}, {"json", body}};
  }
  void use_server(const qb::testing::FakeLlm& server) {
    config_.llm_api_key = "k";
    config_.llm_base_url = server.url();
  }
  ledger::Ledger ledger() { return ledger::open_ledger(config_.home / "ledger.db"); }
};

TEST_F(SummariserTest, RecordsAtMostSixItemsSkippingRepeatsAndMovesTheMark) {
  Json items = Json::array();
  items.push_back({{"kind", "SUCCESS"}, {"text", "Build with zig build -Doptimize=ReleaseFast."}});
  items.push_back({{"kind", "failed"}, {"text", "Running zig 0.9 failed on this project."}, {"why", "   "}});
  items.push_back({{"kind", "worked"}, {"text", "Build with zig build -Doptimize=ReleaseFast."}});  // repeat
  items.push_back({{"kind", "env"}, {"text", "  "}});                                                 // blank
  items.push_back({{"kind", 3}, {"text", "Tests live in tests/unit and run with zig build test."}});
  items.push_back({{"kind", "mystery"}, {"text", "The CI image ships zig 0.13 at /opt/zig."}});
  items.push_back({{"kind", "worked"}, {"text", "Seventh item is never looked at by the summariser."}});
  items.push_back({{"kind", "worked"}, {"text", "Eighth item is never looked at by the summariser either."}});
  qb::testing::FakeLlm server(Json{{"routes", {{"/chat/completions", {openai_reply({{"episodes", items}})}}}}});
  use_server(server);
  auto l = ledger();
  auto recorded = summarise_transcript_part(config_, l, "s1", transcript_, cwd_, 4, models_);
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].kind, Kind::worked);
  EXPECT_EQ(recorded[1].kind, Kind::note);  // failed without a why
  EXPECT_EQ(recorded[1].why, std::nullopt);
  EXPECT_EQ(recorded[2].kind, Kind::note);
  EXPECT_EQ(recorded[3].kind, Kind::note);
  EXPECT_EQ(recorded[0].project, "proj");
  EXPECT_EQ(ledger::meta_get(l, "summarised:s1"), "5");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = Json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], std::string(kSummarySystemText));
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Project: proj\nAlready known:\n(none)\n\nTranscript (the part not summarised yet):\n"
                               "USER: find the zig release\nTOOL Bash: {\"command\":\"ls\"}"))
      << user;

  // Nothing new: no call, nothing recorded.
  EXPECT_TRUE(summarise_transcript_part(config_, l, "s1", transcript_, cwd_, 1, models_).empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SummariserTest, TooFewToolUsesWaitsButTheWorkerFormTakesThem) {
  write_file(transcript_, summary_line(summary_user("hi")) + summary_line(summary_tool_use("WebSearch", {{"query", "q"}})));
  qb::testing::FakeLlm server(Json{{"routes", {{"/chat/completions", {openai_reply({{"episodes", Json::array()}})}}}}});
  use_server(server);
  EXPECT_EQ(summarise_turn(config_, "s2", transcript_, cwd_), "summary s2: 0 learning(s)");
  auto l = ledger();
  EXPECT_EQ(ledger::meta_get(l, "summarised:s2"), std::nullopt);
  ledger::queue_session(l, "s2", transcript_.string(), cwd_.string());
  EXPECT_TRUE(summarise_queued_session(config_, l, "s2", transcript_, cwd_).empty());
  EXPECT_EQ(ledger::meta_get(l, "summarised:s2"), "2");
  EXPECT_TRUE(ledger::session_is_done(l, "s2"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// Without an API key the summary goes through Claude Code; a reply that holds no JSON fails the
// run and leaves the mark, so the same lines are tried again.
TEST_F(SummariserTest, ClaudeCodeBackendAndAnUnreadableReply) {
  test::EnvGuard claude({{"QB_CLAUDE_BIN", (qb::testing::bin_dir() / "tests" / "fake_claude").string()},
                         {"FAKE_CLAUDE_LOG", (dir_ / "calls.jsonl").string()},
                         {"FAKE_CLAUDE_MODE", std::nullopt}});
  EXPECT_NE(test::error_of([&] { summarise_turn(config_, "s4", transcript_, cwd_); }).find("no JSON object in reply"),
            std::string::npos);
  Json call = Json::parse(read_file(dir_ / "calls.jsonl"));
  EXPECT_TRUE(call["stdin"].get<std::string>().starts_with("Project: proj\nAlready known:\n(none)\n")) << call.dump();
  auto l = ledger();
  EXPECT_EQ(ledger::meta_get(l, "summarised:s4"), std::nullopt);
  EXPECT_TRUE(fs::exists(config_.home / "usage.jsonl"));
}

TEST_F(SummariserTest, NoBackendDoesNothingAndTakesNoLock) {
  EXPECT_EQ(summarise_turn(config_, "s3", transcript_, cwd_), "summary s3: 0 learning(s)");
  EXPECT_FALSE(fs::exists(config_.home / "summary.lock"));
  EXPECT_FALSE(fs::exists(config_.home / "memory.log"));
}

TEST_F(SummariserTest, WorkerDropsAWeekOldSessionWithoutTranscriptAndKeepsFailuresQueued) {
  config_.llm_api_key = "k";
  config_.llm_base_url = "http://127.0.0.1:9";  // nothing listens
  {
    auto l = ledger();
    ledger::queue_session(l, "old", (dir_ / "gone.jsonl").string(), cwd_.string());
    ledger::queue_session(l, "young", (dir_ / "gone.jsonl").string(), cwd_.string());
    ledger::queue_session(l, "odd", "", cwd_.string());
    ledger::queue_session(l, "live", transcript_.string(), cwd_.string());
    sqlite::Db& db = l.db();
    db.execute("UPDATE sessions SET updated_at = ?1 WHERE id = 'old'", {rfc3339_z(now() - std::chrono::hours(24 * 8))});
    db.execute("UPDATE sessions SET updated_at = ?1 WHERE id = 'young'", {rfc3339_z(now() - std::chrono::hours(24 * 6))});
    db.execute("UPDATE sessions SET updated_at = 'later' WHERE id = 'odd'", {});
  }
  std::string line = run_worker(config_, WorkerPhase::end);
  EXPECT_TRUE(line.starts_with("worker End: sync: ")) << line;
  EXPECT_NE(line.find(" | write-back old: no transcript after a week, dropped"), std::string::npos) << line;
  EXPECT_NE(line.find(" | write-back young: no transcript yet"), std::string::npos) << line;
  EXPECT_NE(line.find(" | write-back odd: no transcript yet"), std::string::npos) << line;
  EXPECT_NE(line.find(" | write-back live queued: "), std::string::npos) << line;
  EXPECT_EQ(line.find("graph"), std::string::npos) << line;  // memory_graph is off by default
  auto l = ledger();
  std::vector<std::string> pending;
  for (auto& p : ledger::pending_sessions(l)) pending.push_back(p.id);
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"live", "odd", "young"}));
  EXPECT_NE(read_file(config_.home / "memory.log").find(" " + line + "\n"), std::string::npos);
}

}  // namespace
}  // namespace qb::memory::summary
