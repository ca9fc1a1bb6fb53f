// The desktop's usage summary over real transcripts, ledger and tab list: savings added to the
// token report, warm cache hits only on short-cache credentials, and the 60-second reuse.
#include "desktop/usage_summary.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "memory/learnlog/event_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/time.hpp"
#include "session/model/side_files.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Each test starts from a time no earlier summary was kept at, so the process-wide reuse never
// hands one test another's summary.
std::chrono::steady_clock::time_point usage_test_start(int test) {
  return std::chrono::steady_clock::now() + hours(1000 * test);
}

Json usage_assistant_turn(const std::string& id, uint64_t input, uint64_t read, Time at) {
  return {{"type", "assistant"},
          {"requestId", id},
          {"timestamp", rfc3339_z(at)},
          {"message",
           {{"id", "m-" + id},
            {"usage", {{"input_tokens", input}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", read}}}}}};
}

class UsageSummaryTest : public ::testing::Test {
 protected:
  UsageSummaryTest() {
    env.set("QUILLBARROW_HOME", (dir / "data").string())
        .set("HOME", (dir / "home").string())
        .set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV", "ANTHROPIC_API_KEY",
                             "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
      env.set(name, std::nullopt);
    std::filesystem::create_directories(dir / "home");
  }
  void write_transcript(const std::string& session, const std::vector<Json>& lines) {
    std::string text;
    for (const auto& line : lines) text += line.dump() + "\n";
    testing::write_file(dir / "claude" / "projects" / "-work-p" / (session + ".jsonl"), text);
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST(UsageSummaryFormula, WarmCacheSavedTokens) {
  struct Case {
    uint64_t read, written, saved;
  } cases[] = {{1000, 2000, 0}, {1000, 0, 1150}, {0, 0, 0}, {10, 1, 11} /* 10.75 */, {10, 4, 9} /* 8.5 away from 0 */,
               {std::numeric_limits<uint64_t>::max(), 0, std::numeric_limits<uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(warm_cache_saved_tokens(c.read, c.written), c.saved) << c.read << " " << c.written;
}

TEST_F(UsageSummaryTest, AnsweredLookupsCountInTheTotalOnly) {
  {
    auto ledger = memory::ledger::open_ledger(dir / "data" / "memory" / "ledger.db");
    memory::research::Research r;
    r.id = "r1";
    r.session = "s";
    r.question = "how";
    r.conclusion = "so";
    r.created_at = rfc3339_z(now());
    std::string learning = memory::learnlog::write_event(ledger, r.created_at, memory::learnlog::EventScope::project,
                                                         memory::learnlog::Learned{memory::learnlog::Learning{r}})
                               .id;
    memory::learnlog::store_learning_vector(ledger, learning, {1.0f, 0.0f});
    int n = 0;
    for (std::string mode : {"answer", "answer", "answer", "skip", "skip", "offer"})
      memory::learnlog::write_event(ledger, rfc3339_z(now() + seconds(++n)), memory::learnlog::EventScope::project,
                                    memory::learnlog::Served{learning, std::nullopt, mode, std::nullopt});
  }
  Json summary = usage_summary(usage_test_start(1));
  const Json& total = summary.at("total");
  EXPECT_EQ(total.at("answered"), 5);
  EXPECT_EQ(total.at("lookup_saved_tokens"), 7500);
  EXPECT_EQ(total.at("saved_est_tokens"), 7500);
  EXPECT_EQ(total.at("short_cache_default"), false);
  EXPECT_EQ(total.at("warm_hits"), 0);
  EXPECT_EQ(total.at("cache_saved_tokens"), 0);
  for (const char* key : {"lookup_saved_tokens", "cache_saved_tokens", "warm_hits", "saved_est_tokens"})
    EXPECT_EQ(summary.at("today").at(key), 0) << key;
  EXPECT_FALSE(summary.at("today").contains("answered"));
}

TEST_F(UsageSummaryTest, NoLedgerAndNoTranscripts) {
  Json summary = usage_summary(usage_test_start(2));
  EXPECT_EQ(summary.at("total").at("answered"), 0);
  EXPECT_EQ(summary.at("total").at("lookup_saved_tokens"), 0);
  EXPECT_EQ(summary.at("days"), Json::array());
  EXPECT_EQ(summary.at("tabs"), Json::array());
}

TEST_F(UsageSummaryTest, WarmHitsOfTheAppsTabsOnShortCacheCredentials) {
  // The last hour and the summary fall on one local day at any hour.
  const testing::ScopedTimeZone zone(testing::zone_near_noon(now()));
  Time start = now() - seconds(3600);
  // A pause of 400 s with most of the prompt read from the cache: one warm hit of 900 read tokens.
  auto turns = std::vector<Json>{usage_assistant_turn("a", 100, 0, start), usage_assistant_turn("b", 100, 900, start + seconds(400))};
  write_transcript("tab-1", turns);
  write_transcript("not-a-tab", turns);
  std::filesystem::create_directories(dir / "data");
  session::model::write_claude_tabs(dir / "data", "tab-1");

  Json plain = usage_summary(usage_test_start(3));
  EXPECT_EQ(plain.at("total").at("warm_hits"), 0);

  env.set("ANTHROPIC_API_KEY", "sk-test");
  Json summary = usage_summary(usage_test_start(4));
  const Json& total = summary.at("total");
  EXPECT_EQ(total.at("short_cache_default"), true);
  EXPECT_EQ(total.at("warm_hits"), 1);
  EXPECT_EQ(total.at("cache_saved_tokens"), 1035);  // 1.15 x 900
  EXPECT_EQ(total.at("saved_est_tokens"), 1035);
  EXPECT_EQ(summary.at("today").at("warm_hits"), 1);
  EXPECT_EQ(summary.at("today").at("saved_est_tokens"), 1035);
}

// The computer's local date of `t`, worked out here apart from the code under test.
std::string usage_local_date(Time t) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Days and today are the computer's local days. Far east and far west of UTC, a request and a
// summary call half an hour either side of midnight UTC fall on one local day; a request and a
// warm hit of a moment ago count as today, where the UTC day is another in at least one of the
// two zones at any hour.
TEST_F(UsageSummaryTest, DaysAndTodayFollowTheLocalCalendar) {
  env.set("ANTHROPIC_API_KEY", "sk-test");
  std::filesystem::create_directories(dir / "data");
  session::model::write_claude_tabs(dir / "data", "tab-1");
  testing::write_file(dir / "data" / "memory" / "usage.jsonl",
                      R"({"at": "2026-05-02T00:30:00Z", "model": "haiku", "usage": {"input_tokens": 5}})" "\n");
  struct Case {
    const char* zone;
    const char* day;
  } cases[] = {{"Pacific/Kiritimati", "2026-05-02"}, {"Pacific/Pago_Pago", "2026-05-01"}};
  int test = 20;
  for (const Case& c : cases) {
    testing::ScopedTimeZone zone(c.zone);
    const Time moment = now() - seconds(1), earlier = moment - seconds(400);
    write_transcript("tab-1", {usage_assistant_turn("a", 100, 0, *parse_time("2026-05-01T23:30:00Z")),
                               usage_assistant_turn("b", 100, 0, earlier), usage_assistant_turn("c", 100, 900, moment)});
    Json summary = usage_summary(usage_test_start(test++));
    const std::string today = usage_local_date(moment);
    // Local midnight between the earlier turn and the end of the summary.
    if (usage_local_date(earlier) != usage_local_date(now())) continue;
    Json days = Json::array();
    for (const Json& day : summary.at("days")) days.push_back({day.at("day"), day.at("requests"), day.at("summaries")});
    EXPECT_EQ(days, Json::array({Json::array({c.day, 1, 1}), Json::array({today, 2, 0})})) << c.zone;
    EXPECT_EQ(summary.at("today").at("requests"), 2) << c.zone;
    EXPECT_EQ(summary.at("today").at("warm_hits"), 1) << c.zone;
    EXPECT_EQ(summary.at("today").at("cache_saved_tokens"), 1035) << c.zone;
  }
}

TEST_F(UsageSummaryTest, ASummaryIsReusedForSixtySeconds) {
  auto start = usage_test_start(5);
  Json first = usage_summary(start);
  write_transcript("later", {usage_assistant_turn("x", 500, 0, now())});
  EXPECT_EQ(usage_summary(start + seconds(10)), first);
  Json renewed = usage_summary(start + seconds(61));
  EXPECT_NE(renewed, first);
  EXPECT_EQ(renewed.at("total").at("requests"), 1);
}

TEST_F(UsageSummaryTest, NoHomeFolderFails) {
  env.set("CLAUDE_CONFIG_DIR", std::nullopt).set("HOME", std::nullopt);
  EXPECT_EQ(testing::error_of([] { usage_summary(usage_test_start(6)); }), "no home folder");
}

}  // namespace
}  // namespace qb::desktop
