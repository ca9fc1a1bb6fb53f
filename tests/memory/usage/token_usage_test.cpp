// Token accounting over Claude Code transcripts and the memory's usage logs: the counters of one
// transcript, the report over a projects folder, its JSON summary and its text form.
#include "memory/usage/token_usage.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "memory/usage/usage_report.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::memory::usage {
namespace {

namespace fs = std::filesystem;
using qb::testing::write_file;

// Checks token accounting from one transcript line up to the printed report. Small builders make
// request, prompt and tool records, which tu_text joins into transcript text. That text goes
// straight to usage_from_transcript, or through temporary folders to build_usage_report and
// warm_cache_summary. The JSON and text forms are checked on reports filled in by hand, so their
// expected values do not depend on the parsing. Most calls name the UTC calendar, which keeps the
// expected days the same on any computer.
Json tu_request(const std::string& id, uint64_t input, uint64_t creation, uint64_t read, const std::string& at = "") {
  Json line = {{"type", "assistant"},
               {"requestId", id},
               {"message",
                {{"id", "m-" + id},
                 {"usage",
                  {{"input_tokens", input}, {"cache_creation_input_tokens", creation}, {"cache_read_input_tokens", read}}}}}};
  if (!at.empty()) line["timestamp"] = at;
  return line;
}

Json tu_user(const Json& content, const std::string& at = "") {
  Json line = {{"type", "user"}, {"message", {{"content", content}}}};
  if (!at.empty()) line["timestamp"] = at;
  return line;
}

// The record has no usage, so it takes part in the refusal and retry checks without counting as a
// request.
Json tu_tool_use(const std::string& id, const std::string& name, const Json& input) {
  return {{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}};
}

// Tool results arrive as user records, which is why is_typed_prompt has to tell them from typed
// text.
Json tu_tool_result(const std::string& id, const Json& content) {
  return tu_user(Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}}));
}

std::string tu_text(const std::vector<Json>& lines) {
  std::string text;
  for (const Json& l : lines) text += l.dump() + "\n";
  return text;
}

// Returns a copy because callers pass a temporary map. EXPECT_EQ does not stop the test, so the
// empty case needs its own answer instead of reading begin() of an empty map.
UsageCounts tu_only_day(const DayUsage& days) {
  EXPECT_EQ(days.size(), 1u);
  return days.empty() ? UsageCounts{} : days.begin()->second;
}

TEST(UsageFromTranscript, RequestsCountOncePerKeyAndNeedContext) {
  Json by_message_id = tu_request("", 1, 0, 0);
  by_message_id.erase("requestId");
  Json empty_key = tu_request("", 1, 0, 0);  // "requestId": "" wins over message.id
  // The three lines of "a" are one request of 10 + 20 + 30 = 60 tokens. The two lines with an
  // empty id add one request of 1 token between them, and the one with no context adds none. Text
  // that is not JSON, including a line cut short, is skipped.
  const UsageCounts c = tu_only_day(usage_from_transcript(
      tu_text({tu_request("a", 10, 20, 30), tu_request("a", 10, 20, 30), tu_request("a", 10, 20, 30), empty_key,
               by_message_id, tu_request("zero", 0, 0, 0)}) +
          "not json\n{\"type\": \"assistant\",\n",
      false, DayZone::utc));
  EXPECT_EQ(c.requests, 2u);
  EXPECT_EQ(c.context, 61u);
  EXPECT_EQ(c.cache_read, 30u);
  EXPECT_EQ(c.cache_creation, 20u);
  EXPECT_EQ(c.subagent_requests, 0u);
}

TEST(UsageFromTranscript, ColdAndIdleMisses) {
  // The zero-context request does not use up the first-request flag.
  const std::string t0 = "2026-05-01T10:00:00Z";
  UsageCounts c = tu_only_day(usage_from_transcript(
      tu_text({tu_request("z", 0, 0, 0, t0), tu_request("a", 100, 0, 0, t0),
               tu_request("b", 100, 0, 0, "2026-05-01T10:05:00Z"),    // 300 s later: not idle
               tu_request("c", 100, 0, 0, "2026-05-01T10:10:01Z"),    // 301 s later: idle
               tu_request("d", 10, 0, 90, "2026-05-01T11:00:00Z")}),  // a hit
      false, DayZone::utc));
  EXPECT_EQ(c.requests, 4u);
  // Requests a, b and c read nothing from cache. Request a is the cold miss and c the idle one; b
  // is a miss of neither kind, since its pause is exactly 300 s. Request d reads 90 of 100 tokens
  // from cache, so it is a hit despite a pause of almost 50 minutes.
  EXPECT_EQ(c.misses, 3u);
  EXPECT_EQ(c.cold_misses, 1u);
  EXPECT_EQ(c.idle_misses, 1u);

  // A subagent transcript counts its requests as subagent requests, and no prompts or time.
  c = tu_only_day(usage_from_transcript(
      tu_text({tu_user("a prompt", t0), tu_request("a", 1, 0, 0, "2026-05-01T10:00:30Z")}), true, DayZone::utc));
  EXPECT_EQ(c.requests, 1u);
  EXPECT_EQ(c.subagent_requests, 1u);
  EXPECT_EQ(c.prompts, 0u);
  EXPECT_EQ(c.active_secs, 0u);
}

TEST(UsageFromTranscript, ActiveTimeBetweenLines) {
  // A gap counts up to and including 300 s; the 301 s gap adds nothing at all, not even a capped
  // 300. The line without a time does not break the gap around it, and the last gap of 4.9 s
  // counts as 4.
  const UsageCounts c = tu_only_day(usage_from_transcript(
      tu_text({tu_user("<x>", "2026-05-01T10:00:00Z"), tu_user("<x>"), tu_user("<x>", "2026-05-01T10:05:00Z"),
               tu_user("<x>", "2026-05-01T10:10:01Z"), tu_user("<x>", "2026-05-01T10:10:01Z"),
               tu_user("<x>", "2026-05-01T10:10:05.900Z")}),
      false, DayZone::utc));
  EXPECT_EQ(c.active_secs, 300u + 4u);
}

TEST(UsageFromTranscript, DaysAndUnknown) {
  // Request b's time has a two-hour offset and is 23:00 on May 1 in UTC, so it joins a's day.
  // Request c has no time and goes under "unknown", which sorts after the dates.
  const DayUsage days = usage_from_transcript(
      tu_text({tu_request("a", 1, 0, 0, "2026-05-01T23:59:59Z"), tu_request("b", 1, 0, 0, "2026-05-02T01:00:00+02:00"),
               tu_request("c", 1, 0, 0)}),
      false, DayZone::utc);
  std::vector<std::string> keys;
  for (const auto& [day, counts] : days) keys.push_back(day);
  EXPECT_EQ(keys, (std::vector<std::string>{"2026-05-01", "unknown"}));
  EXPECT_EQ(days.at("2026-05-01").requests, 2u);
}

// Far east and far west of UTC, requests half an hour either side of midnight UTC fall on one
// local day; the UTC calendar splits them, whatever the computer's zone.
TEST(UsageFromTranscript, LocalDaysFollowTheComputersZone) {
  const std::string text = tu_text({tu_request("a", 1, 0, 0, "2026-05-01T23:30:00Z"), tu_request("b", 2, 0, 0, "2026-05-02T00:30:00Z")});
  struct Case {
    const char* zone;
    std::vector<std::string> local_days;
  } cases[] = {
      {"Pacific/Kiritimati", {"2026-05-02"}},  // UTC+14
      {"Pacific/Pago_Pago", {"2026-05-01"}},   // UTC-11
      {"UTC", {"2026-05-01", "2026-05-02"}},
  };
  for (const Case& c : cases) {
    // The zone object lives through both calendars, so the UTC result is also checked while the
    // computer's zone is far from UTC.
    qb::testing::ScopedTimeZone zone(c.zone);
    for (DayZone calendar : {DayZone::local, DayZone::utc}) {
      std::vector<std::string> keys;
      for (const auto& [day, counts] : usage_from_transcript(text, false, calendar)) keys.push_back(day);
      const std::vector<std::string> utc_days = {"2026-05-01", "2026-05-02"};
      // At UTC+14 the two requests fall at 13:30 and 14:30 on May 2; at UTC-11 they fall at 12:30
      // and 13:30 on May 1.
      EXPECT_EQ(keys, calendar == DayZone::local ? c.local_days : utc_days)
          << c.zone << (calendar == DayZone::local ? " local" : " UTC");
    }
  }
}

TEST(UsageFromTranscript, RefusalsAndRetries) {
  const Json input = {{"query", "release notes"}};
  const UsageCounts c = tu_only_day(usage_from_transcript(
      tu_text({tu_tool_use("t1", "WebSearch", input),
               tu_tool_result("t1", "PreToolUse:WebSearch hook error: Not looked up again: earlier research"),
               tu_tool_use("t2", "WebSearch", input), tu_tool_use("t3", "WebSearch", input),
               tu_tool_use("t4", "Bash", {{"command", "rm -rf /"}}),
               tu_tool_result("t4", Json::array({{{"type", "text"}, {"text", "blocked by hook"}}})),
               tu_tool_result("t9", "plain output")}),
      false, DayZone::utc));
  // A refusal that says the lookup was not repeated counts as skipped and not as denied; the other
  // hook refusal, given as a text block, counts as denied. The ordinary result counts as neither.
  EXPECT_EQ(c.skipped, 1u);
  EXPECT_EQ(c.denied, 1u);
  // Call t2 repeats the refused call and is the retry. The identical t3 is not counted again, so
  // one refusal gives at most one retry here.
  EXPECT_EQ(c.retried, 1u);
}

TEST(IsTypedPrompt, Cases) {
  struct Case {
    Json line;
    // A blank string is not a prompt, but an array with an empty text block is. A leading "<"
    // after spaces marks injected text in both forms, and one tool result rules out the whole
    // array.
    bool typed;
  } cases[] = {
      {tu_user("fix the build"), true},
      {tu_user("   "), false},
      {tu_user("  <command-name>/clear</command-name>"), false},
      {tu_user(Json::array({{{"type", "text"}, {"text", "go on"}}})), true},
      {tu_user(Json::array({{{"type", "text"}, {"text", ""}}})), true},
      {tu_user(Json::array({{{"type", "text"}, {"text", " <system-reminder>"}}})), false},
      {tu_user(Json::array({{{"type", "text"}, {"text", "go"}}, {{"type", "tool_result"}, {"content", "x"}}})), false},
      {tu_user(Json::array()), false},
      {[] { Json l = tu_user("hi"); l["isMeta"] = true; return l; }(), false},
      {[] { Json l = tu_user("hi"); l["isSidechain"] = true; return l; }(), false},
      {[] { Json l = tu_user("hi"); l["type"] = "assistant"; return l; }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_typed_prompt(c.line), c.typed) << c.line.dump();
}

// The projects path is built from tmp, so tmp has to be declared first.
struct UsageFolder : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path projects = tmp / "projects";
  void put(const fs::path& relative, const std::vector<Json>& lines) { write_file(projects / relative, tu_text(lines)); }
};

TEST_F(UsageFolder, TabsGatherSubagentsAndDaysGatherLogs) {
  // The main transcript of s1 is dated the second day and one of its subagents the first, to show
  // which date the tab takes.
  const std::string d1 = "2026-05-01T10:00:00Z", d2 = "2026-05-02T10:00:00Z";
  put("-home-me-app/s1.jsonl", {tu_user("hi", d2), tu_request("a", 100, 0, 0, d2)});
  put("-home-me-app/s1/subagents/agent-1.jsonl", {tu_request("b", 50, 0, 0, d1)});
  put("-home-me-app/s1/subagents/agent-2.jsonl", {tu_request("c", 25, 0, 0, d2)});
  put("-home-me-other/s2.jsonl", {tu_request("d", 1000, 0, 0, d1)});
  put("-home-me-other/s3.jsonl", {tu_user("<only injected>")});
  write_file(tmp / "usage.jsonl",
             R"({"at": "2026-05-02T09:00:00Z", "model": "m", "usage": {"input_tokens": 7, "cache_read_input_tokens": 3}})"
             "\n"
             R"({"at": "2026-05-03T09:00:00Z"})"
             "\nnot json\n");
  // One of the two logs does not exist; it adds nothing and must not fail the report.
  const UsageReport report =
      build_usage_report(projects, {tmp / "usage.jsonl", tmp / "missing.jsonl"}, {}, DayZone::utc);
  ASSERT_EQ(report.tabs.size(), 3u);
  // Tabs are ordered by context, largest first: 1000 for s2, then 175 for s1.
  EXPECT_EQ(report.tabs[0].session, "s2");
  EXPECT_EQ(report.tabs[1].session, "s1");
  EXPECT_EQ(report.tabs[1].project, "-home-me-app");
  // The tab takes the earliest day found in any of its transcripts, here that of agent-1.
  EXPECT_EQ(report.tabs[1].day, "2026-05-01");
  EXPECT_EQ(report.tabs[1].usage.requests, 3u);
  EXPECT_EQ(report.tabs[1].usage.subagent_requests, 2u);
  // The main transcript and its two subagents add up to 100 + 50 + 25.
  EXPECT_EQ(report.tabs[1].usage.context, 175u);
  EXPECT_EQ(report.tabs[1].usage.prompts, 1u);
  // A transcript that counted nothing still has its tab, last and without a day.
  EXPECT_EQ(report.tabs[2].session, "s3");
  EXPECT_EQ(report.tabs[2].day, "");
  EXPECT_EQ(report.tabs[2].usage, UsageCounts{});

  ASSERT_EQ(report.by_day.size(), 3u);
  EXPECT_EQ(report.by_day.at("2026-05-02").summaries, 1u);
  // Input and cache-read tokens are added, 7 + 3. The entry for the next day has no usage, yet it
  // still counts as one summary with 0 tokens.
  EXPECT_EQ(report.by_day.at("2026-05-02").summary_tokens, 10u);
  EXPECT_EQ(report.by_day.at("2026-05-03").summaries, 1u);
  EXPECT_EQ(report.by_day.at("2026-05-03").summary_tokens, 0u);
  EXPECT_EQ(report.total.requests, 4u);
  EXPECT_EQ(report.total.context, 1175u);
  EXPECT_EQ(report.total.summaries, 2u);

  // The keep test drops transcripts; summaries still count.
  const UsageReport kept = build_usage_report(
      projects, {tmp / "usage.jsonl"}, [&](const fs::path& p) { return transcript_project(projects, p).find("nowhere") != std::string::npos; },
      DayZone::utc);
  EXPECT_TRUE(kept.tabs.empty());
  EXPECT_EQ(kept.total.requests, 0u);
  EXPECT_EQ(kept.total.summaries, 2u);

  const UsageReport none = build_usage_report(tmp / "no-such-folder", {}, {}, DayZone::utc);
  EXPECT_TRUE(none.tabs.empty());
  EXPECT_TRUE(none.by_day.empty());
  EXPECT_EQ(none.total, UsageCounts{});
}

TEST(UsageJson, DerivedValues) {
  UsageCounts c;
  c.requests = 3;
  c.subagent_requests = 1;
  c.prompts = 4;
  c.context = 3;
  c.cache_read = 2;
  c.skipped = 3;
  // Subagent requests are left out of the per-prompt figure: (3 - 1) / 4 = 0.5. The cache share is
  // 2 / 3, rounded to 66.7, and each skipped lookup is valued at 1500 tokens, so 3 give 4500.
  const Json j = usage_json(c);
  EXPECT_EQ(j.dump(),
            R"({"active_secs":0,"cache_pct":66.7,"cache_read":2,"cold_misses":0,"context":3,"denied":0,"idle_misses":0,)"
            R"("misses":0,"per_prompt":0.5,"prompts":4,"requests":3,"retried":0,"saved_est_tokens":4500,"skipped":3,)"
            R"("subagent_requests":1,"summaries":0,"summary_tokens":0})");
  const Json zero = usage_json(UsageCounts{});
  // With no prompts and no context both ratios are 0.0 instead of a division by zero, and the
  // value stays a float so its JSON type does not change.
  EXPECT_TRUE(zero["per_prompt"].is_number_float());
  EXPECT_EQ(zero["per_prompt"].get<double>(), 0.0);
  EXPECT_EQ(zero["cache_pct"].get<double>(), 0.0);
}

TEST(UsageSummaryJson, TodayDaysAndTabLimit) {
  UsageReport report;
  for (int i = 0; i < 40; ++i) {
    TabUsage tab{fmt::format("session-{:02}-abcdef", i), "-p", "2026-05-01", {}};
    // Contexts fall from 1000 by one per tab, so the list is already in report order and the 15th
    // tab has 1000 - 14 = 986.
    tab.usage.context = static_cast<uint64_t>(1000 - i);
    report.tabs.push_back(tab);
  }
  report.by_day["2026-05-01"].requests = 2;
  report.total.requests = 2;
  const Json j = usage_summary_json(report, 15);
  ASSERT_EQ(j["tabs"].size(), 15u);
  // Session ids are cut to their first 8 characters.
  EXPECT_EQ(j["tabs"][0]["tab"], "session-");
  EXPECT_EQ(j["tabs"][14]["context"], 986);
  EXPECT_EQ(j["tabs"][0]["project"], "-p");
  EXPECT_EQ(j["tabs"][0]["day"], "2026-05-01");
  EXPECT_EQ(j["days"].size(), 1u);
  EXPECT_EQ(j["days"][0]["day"], "2026-05-01");
  // A day with no entry gives a full set of zeros, so readers of the JSON find the same keys on a
  // quiet day.
  EXPECT_EQ(j["today"], usage_json(UsageCounts{}));
  EXPECT_EQ(j["total"]["requests"], 2);
  report.by_day[usage_day(now(), DayZone::utc)].prompts = 5;
  EXPECT_EQ(usage_summary_json(report, 15)["today"]["prompts"], 5);
}

TEST(TokenUsageReport, WholeText) {
  UsageReport report;
  UsageCounts day;
  day.requests = 3;
  day.subagent_requests = 1;
  day.prompts = 4;
  // Chosen to show rounding: 12,345,678 prints as 12.35M, and the 6,172,839 read from cache are
  // exactly half, 50.0%.
  day.context = 12'345'678;
  day.cache_read = 6'172'839;
  day.misses = 1;
  day.cold_misses = 1;
  day.summaries = 2;
  day.summary_tokens = 1'500'000;
  report.by_day["2026-05-01"] = day;
  report.total = day;
  report.tabs.push_back({"0123456789abcdef", "-home-me-projects-a-very-long-name", "2026-05-01", day});
  // This tab covers a session id shorter than 8 characters, a project with leading dashes and a
  // row of zeros.
  report.tabs.push_back({"short", "--x", "unknown", {}});
  const std::string explanation =
      "Context tokens = input + cache_creation + cache_read (output not counted). A miss reads under half its context "
      "from cache; cold = first request of a transcript; idle = after a pause over 5 minutes. skip = lookups "
      "Quillbarrow answered from earlier research; deny = other hook refusals; retry = the same call made again after "
      "either. req/p counts main-thread requests per typed prompt. summ = Quillbarrow's own summary calls (logged "
      "since this report existed).\n\n";
  EXPECT_EQ(explanation.size(), 460u);
  const std::string header =
      "                                         reqs prmpt  req/p   context   cache misses  cold  idle  skip  deny retry "
      "summ summ tok\n";
  // Everything after the first column; a label longer than 38 characters pushes it right.
  const std::string day_rest = "      3     4    0.5    12.35M   50.0%      1     1     0     0     0     0    2    1.50M";
  const std::string zero_rest = "      0     0    0.0     0.00M    0.0%      0     0     0     0     0     0    0    0.00M";
  const std::string pad = std::string(38 - 10, ' ');
  // The tab label is the day, 8 characters of the session and the last 20 of the project: 10 + 1 +
  // 8 + 1 + 20 = 40, two more than the column, so that row shifts right. Leading dashes are
  // dropped from "--x". The heading names the limit of 10 although there are two tabs.
  EXPECT_EQ(token_usage_report(report, 10),
            explanation + header + "TOTAL" + std::string(33, ' ') + day_rest + "\n\nBy day (UTC)\n" + header +
                "2026-05-01" + pad + day_rest + "\n" + "\nLargest 10 tabs (transcripts) by context\n" + header +
                "2026-05-01 01234567 cts-a-very-long-name" + day_rest + "\n" + "unknown short x" +
                std::string(38 - 15, ' ') + zero_rest + "\n");
}

TEST(WarmCacheSummary, PausesAndHalfCached) {
  qb::testing::TempDir tmp;
  auto at = [](int seconds) { return rfc3339_z(from_unix_seconds(1'777'000'000 + seconds)); };
  Json one_hour = tu_request("a", 10, 0, 0, at(0));
  // The one-hour tokens are read from this nested object; the flat cache_creation_input_tokens of
  // the same request stays 0.
  one_hour["message"]["usage"]["cache_creation"] = {{"ephemeral_1h_input_tokens", 40}};
  write_file(tmp / "p" / "tab.jsonl",
             tu_text({one_hour, tu_request("b", 50, 0, 50, at(300)), tu_request("c", 50, 0, 50, at(601)),
                      tu_request("d", 0, 10, 40, at(4201)), tu_request("e", 0, 0, 0, at(7802)),
                      tu_request("f", 0, 10, 40, at(7803))}));
  // This transcript has a fully cached request after 400 s and would add a third hit if the
  // session list passed below did not leave it out.
  write_file(tmp / "p" / "other.jsonl", tu_text({tu_request("a", 0, 0, 10, at(0)), tu_request("b", 0, 0, 10, at(400))}));
  // A single request has no earlier one in its own file to measure a pause from, so it adds no
  // hit.
  write_file(tmp / "p" / "tab" / "subagents" / "agent.jsonl", tu_text({tu_request("b", 0, 0, 10, at(400))}));
  const WarmCacheSummary s = warm_cache_summary(tmp / "p", {"tab"}, DayZone::utc);
  // b: 300 s, no; c: 301 s and exactly half cached, yes; d: 3,600 s, yes; e (zero) moves the
  // time only; f: 1 s after e, no.
  EXPECT_EQ(s.total.warm_hits, 2u);
  // Request c read 50 tokens from cache and d read 40; b and f are not warm hits, so their cached
  // tokens stay out.
  EXPECT_EQ(s.total.warm_read_tokens, 90u);
  EXPECT_EQ(s.total.written_1h_tokens, 40u);
  // Adding up the days checks that none is lost or counted twice, without fixing which dates the
  // timestamps fall on.
  WarmCacheCounts sum;
  for (const auto& [day, counts] : s.by_day) {
    sum.warm_hits += counts.warm_hits;
    sum.warm_read_tokens += counts.warm_read_tokens;
    sum.written_1h_tokens += counts.written_1h_tokens;
  }
  EXPECT_EQ(sum, s.total);
}

}  // namespace
}  // namespace qb::memory::usage
