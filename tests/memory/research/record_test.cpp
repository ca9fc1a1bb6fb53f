// Research records: JSON form, the older research table, and when a record was fetched.
#include <gtest/gtest.h>

#include "memory/memory_test_support.hpp"
#include "memory/research/record.hpp"
#include "memory/time_text.hpp"
#include "testing/scoped_env.hpp"

namespace qb::memory::test {
namespace {

// Exercises research records along three paths: to JSON text and back, out of a ledger database's
// research table, and into the fetch time or day worked out from a record's timestamps. sample
// gives the JSON and time tests a filled-in record with no fetched_at, and each test then alters
// it in steps, so a later check depends on the assignments above it. The table tests write rows
// with raw SQL in a temporary directory and read them back through open_ledger. Expected failures
// go through error_of, which turns them into text to compare.
research::Research sample() {
  research::Research r;
  r.id = "r1";
  r.session = "s";
  r.project = "app";
  r.question = "why?";
  r.queries = {"q1", "q2"};
  r.sources = {"https://a"};
  r.conclusion = "because";
  r.created_at = "2025-03-07T10:00:00Z";
  return r;
}

// Built from the clock at the time of the call, so a check on times slightly in the future holds
// whenever the test runs.
std::string in(std::chrono::seconds offset) { return format_rfc3339(now() + offset, SecondsForm::whole); }

TEST(Research, JsonForm) {
  research::Research r = sample();
  // The exact text pins the key order and shows that an unset fetched_at gets no key at all.
  EXPECT_EQ(research::research_json(r), R"({"id":"r1","session":"s","project":"app","question":"why?","queries":["q1","q2"],)"
                              R"("sources":["https://a"],"conclusion":"because","created_at":"2025-03-07T10:00:00Z"})");
  EXPECT_EQ(research::research_from_json(research::research_json(r)), r);
  r.project.reset();
  r.fetched_at = "2025-03-07T09:00:00Z";
  // An unset project, unlike an unset fetched_at, is written as an explicit null.
  EXPECT_NE(research::research_json(r).find(R"("project":null)"), std::string::npos);
  EXPECT_EQ(research::research_from_json(research::research_json(r)), r);
  // The JSON doesn't carry learning, so a round trip loses it without an error.
  r.learning = "L";
  EXPECT_EQ(research::research_json(r).find("learning"), std::string::npos);
  EXPECT_EQ(research::research_from_json(research::research_json(r)).learning, "");

  // A record may also be an array read by position. Eight elements are enough, although the error
  // for seven names nine.
  EXPECT_EQ(research::research_from_json(R"(["r1","s",null,"why?",[],[],"c","t"])").project, std::nullopt);
  for (auto [json, error] : std::vector<std::pair<const char*, const char*>>{
           {R"({"id":"r","session":"s","question":"q","queries":[],"sources":[],"conclusion":"c"})",
            "missing field `created_at`"},
           {R"(["r1","s",null,"why?",[],[],"c"])", "invalid length 7, expected struct Research with 9 elements"},
           {R"(3)", "invalid type: integer `3`, expected struct Research"},
           {R"({"id":"r","id":"s"})", "duplicate field `id`"}}) {
    std::string err = error_of([&] { research::research_from_json(json); });
    // Only the start of the message is compared, so text after it may vary.
    EXPECT_TRUE(err.starts_with(error)) << json << " got " << err;
  }
}

TEST(Research, Table) {
  qb::testing::TempDir dir;
  ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
  auto add = [&](const char* id, const char* created, const char* queries) {
    // Parameters bind by number: ?2 is queries and ?3 is created_at, so the values below stand in
    // another order than the lambda's arguments.
    l.db().execute(
        "INSERT INTO research (id, session, project, question, queries, sources, conclusion, created_at) "
        "VALUES (?1, 's', NULL, 'q', ?2, '[\"src\"]', 'c', ?3)",
        {id, queries, created});
  };
  add("b", "2025-01-01T00:00:00Z", R"(["x","y"])");
  // Empty text, like the list of numbers in row c, gives an empty queries list and doesn't fail
  // the read.
  add("a", "2025-01-01T00:00:00Z", "");
  add("c", "2024-01-01T00:00:00Z", "[1,2]");
  auto rows = research::read_research_table(l);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come back by created_at, then by id: c is from 2024, and a precedes b at the same time
  // although b was inserted first.
  EXPECT_EQ(rows[0].id, "c");
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[2].id, "b");
  EXPECT_TRUE(rows[0].queries.empty());
  EXPECT_TRUE(rows[1].queries.empty());
  EXPECT_EQ(rows[2].queries, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rows[2].sources, (std::vector<std::string>{"src"}));
  EXPECT_EQ(rows[2].project, std::nullopt);
  // Blanks around the list are accepted, but other trailing text or a JSON object is an error.
  EXPECT_EQ(research::parse_text_list(" [\"a\"] \n"), (std::vector<std::string>{"a"}));
  EXPECT_NE(error_of([] { research::parse_text_list("[\"a\"] x"); }), qb::testing::kNoError);
  EXPECT_NE(error_of([] { research::parse_text_list("{}"); }), qb::testing::kNoError);
}

TEST(Research, NullColumnFailsTheRead) {
  qb::testing::TempDir dir;
  {
    // The inner scope closes this connection before open_ledger opens the same file.
    sqlite::Db db(dir / "ledger.db", 0x6);
    // Creating the table by hand leaves question without a NOT NULL rule, so the NULL can be
    // stored.
    db.exec("CREATE TABLE research (id TEXT PRIMARY KEY, session TEXT, project TEXT, question TEXT, queries TEXT, "
            "sources TEXT, conclusion TEXT, created_at TEXT, vec BLOB);"
            "INSERT INTO research VALUES ('x', 's', NULL, NULL, '[]', '[]', 'c', 't', NULL);");
  }
  ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
  // One bad row fails the whole read; it is neither skipped nor filled with an empty question.
  EXPECT_NE(error_of([&] { research::read_research_table(l); }), qb::testing::kNoError);
}

TEST(Research, FetchTime) {
  using namespace std::chrono;
  research::Research r = sample();
  // With no fetched_at, created_at decides. 23:30 at two hours behind UTC is 01:30 UTC the next
  // day, hence the 8th.
  r.created_at = "2025-03-07T23:30:00-02:00";
  EXPECT_EQ(research::research_fetch_day(r), "2025-03-08");
  r.fetched_at = in(minutes(5));
  EXPECT_EQ(research::research_fetch_time(r), research::parse_rfc3339(*r.fetched_at));
  // Five minutes ahead is still accepted, but eleven is too far in the future, so the day falls
  // back to created_at.
  r.fetched_at = in(minutes(11));
  EXPECT_EQ(research::research_fetch_day(r), "2025-03-08");
  r.fetched_at = "yesterday";
  EXPECT_EQ(research::research_fetch_day(r), "2025-03-08");
  // Lowercase t and z are accepted, as are a space separator and fractional seconds below.
  r.fetched_at = "2025-03-01t10:00:00z";
  EXPECT_EQ(research::research_fetch_day(r), "2025-03-01");
  r.fetched_at = "2025-03-01 10:00:00.5+01:00";
  EXPECT_EQ(research::research_fetch_day(r), "2025-03-01");
  {
    // The day is the UTC one wherever the computer is.
    const qb::testing::ScopedTimeZone far("Pacific/Kiritimati");
    // Local time here is 14 hours ahead, so a local date would be 2 March.
    r.fetched_at = "2025-03-01T23:30:00Z";
    EXPECT_EQ(research::research_fetch_day(r), "2025-03-01");
    const qb::testing::ScopedTimeZone west("Pacific/Pago_Pago");
    // Local time here is 11 hours behind, so a local date would be 1 March.
    r.fetched_at = "2025-03-02T00:30:00Z";
    EXPECT_EQ(research::research_fetch_day(r), "2025-03-02");
  }
  r.fetched_at = "1740816550";  // epoch seconds are no RFC 3339 text
  // Without an offset created_at doesn't parse either, which leaves no usable time.
  r.created_at = "2025-03-01T10:00:00";
  EXPECT_EQ(research::research_fetch_day(r), "unknown date");
  r.fetched_at.reset();
  // The limit on future times holds for created_at too.
  r.created_at = in(hours(1));
  EXPECT_EQ(research::research_fetch_time(r), std::nullopt);
}

}  // namespace
}  // namespace qb::memory::test
