// The upkeep pass on a real ledger whose sessions point at temporary git repositories, with
// transcripts under a temporary agent configuration folder; and the user-said check alone.
#include "memory/maintain/upkeep.hpp"
#include "memory/learnlog/episode_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/maintain/user_said.hpp"
#include "memory/recall/recall_support.hpp"
#include "platform/time.hpp"

namespace qb::memory::test {
namespace {
using namespace maintain;
namespace fs = std::filesystem;
using Meta = ledger::EpisodeMeta;

// Runs the upkeep pass from stored input to written marks. The fixture redirects the home and
// configuration folders into a temporary directory and creates a git repository; tests then queue
// sessions, store episodes with vectors, and write transcripts before calling run_upkeep or
// user_said_check. Results are read back from three places: the returned report, the episode marks
// table, and the retired events and said_checked entries in the ledger. Vectors on different axes
// have dot product 0, so episodes group only where a test gives them a common direction.
std::vector<float> axis_vec(size_t slot, float value = 1) {
  std::vector<float> v(8, 0.0f);
  v[slot] = value;
  return v;
}

// One transcript line. The JSON dump escapes line breaks inside the content, so a message of
// several lines still takes up a single line of the file.
std::string upkeep_user_line(const std::string& content) {
  return Json{{"type", "user"}, {"message", {{"content", content}}}}.dump() + "\n";
}

class UpkeepTest : public RecallTest {
 protected:
  // The inherited dir_ exists before this member is built, and the old variables come back before
  // the folder is removed, since derived members are destroyed first.
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()},
                 {"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()},
                 {"HOME", (dir_ / "home").string()}}};
  fs::path repo_ = dir_ / "repo";

  void SetUp() override {
    fs::create_directories(repo_ / "src");
    ASSERT_EQ(qb::testing::run_process({"git", "init", "-q", repo_.string()}).status, 0);
    // The file is never added to git, yet it counts as present in the project: episode d below
    // relies on that.
    qb::testing::write_file(repo_ / "src" / "main.rs", "fn main() {}\n");
  }

  Episode put(const std::string& uuid, const std::string& text, std::vector<float> vec,
              std::optional<std::string> session, Space space = Space::private_) {
    // Days run from 01 to 09 and then start over, which keeps the date text well formed for any
    // number of episodes; the tenth gets 2025-01-01 again.
    Episode e = make_episode(uuid, "2025-01-0" + std::to_string(1 + counter_++ % 9) + "T00:00:00Z", text, space);
    learnlog::insert_episode(ledger_, e, false, session);
    ledger::store_vector(ledger_, e, vec);
    return e;
  }
  // Puts the file where it can be found by session name under the configuration folder, for
  // sessions whose recorded path is empty or stale.
  void transcript(const std::string& session, const std::string& text) {
    qb::testing::write_file(dir_ / "claude" / "projects" / "-work-repo" / (session + ".jsonl"), text);
  }
  std::string research(const std::string& question, std::optional<std::string> fetched, std::string created) {
    research::Research r;
    r.id = question;
    r.question = question;
    r.conclusion = "answer to " + question;
    r.created_at = std::move(created);
    r.fetched_at = std::move(fetched);
    // The id of the learned event serves as the learning id, which retired_why looks up later.
    return learnlog::append_learning_event(ledger_, learnlog::EventScope::project,
                                           learnlog::Learned{learnlog::Learning{r}})
        .id;
  }
  // Gives nullopt both for a learning that is still active and for an id without any state.
  std::optional<std::string> retired_why(const std::string& learning) {
    auto states = learnlog::learning_states(ledger_);
    auto it = states.find(learning);
    return it == states.end() ? std::nullopt : it->second.retired;
  }
  int counter_ = 0;
};

TEST_F(UpkeepTest, MarksRetiresAndASecondRunChangesNothing) {
  // A minute past the limit is enough on this side, because the clock only adds to the age before
  // the pass runs; the young one keeps a whole day in reserve.
  const std::string ago180 = rfc3339_z(now() - std::chrono::hours(24 * 180) - std::chrono::minutes(1));
  const std::string ago179 = rfc3339_z(now() - std::chrono::hours(24 * 179));
  std::string old_research = research("old", ago180, "2020-01-01T00:00:00Z");
  // Created in 2020 but fetched 179 days ago: the fetch time takes precedence, so this one must
  // survive.
  std::string young_research = research("young", ago179, "2020-01-01T00:00:00Z");
  // With no fetch time and an unreadable creation time, the research counts as too old.
  std::string undated_research = research("undated", std::nullopt, "not a date");

  ledger::queue_session(ledger_, "s1", "", repo_.string());
  ledger::queue_session(ledger_, "s2", (dir_ / "gone.jsonl").string(), repo_.string());  // stale path
  put("a", "Cargo lockfile drift breaks release builds", axis_vec(0), "s1");
  // Same vector as a, hence a duplicate. Session s3 is never queued, but it still counts as the
  // second session that makes the topic recur.
  put("b", "Cargo lockfile drift breaks release builds again", axis_vec(0), "s3");
  // The one path it names is gone, so it becomes stale. In d below, src/main.rs still exists, and
  // one present path is enough to stay unmarked.
  put("c", "Settings live in src/gone.rs", axis_vec(1), "s1");
  put("d", "Check src/main.rs and src/gone.rs", axis_vec(2), "s1");
  // Unit length (0.36 + 0.64 = 1) with a dot product of 0.6 to a and b: above 0.5, so it joins
  // their topic, and below 0.95, so it is no duplicate.
  Episode e = put("e", "Release builds need cargo lockfile refreshed", {0.6f, 0, 0, 0, 0, 0, 0.8f, 0}, "s1");
  Episode g = put("g", "User guidance: always run the linter before committing", axis_vec(3), "s2");
  Episode g2 = put("g2", "User guidance: never push to main", axis_vec(4), "s2");
  // Without a session there is no project to look in, so the vanished path leaves no stale mark.
  put("orphan", "no session at all, names src/gone.rs", axis_vec(5), std::nullopt);
  // The first line backs g2 despite its different spacing and line break. The broken line is
  // skipped. The words of g appear only inside agent markup; once that is stripped just "thanks"
  // remains, so g is retired.
  transcript("s2", upkeep_user_line("never push   to\nmain, please") +
                       "not json at all\n" +
                       upkeep_user_line("<task-notification>\nReport: always run the\n linter before committing\n"
                                        "</task-notification>\nthanks"));

  UpkeepReport first = run_upkeep(ledger_, models_);

  // The smaller learning id decides which of the two stays, so everything expected below depends
  // on it.
  const std::string keep = learning_of("a") <= learning_of("b") ? "a" : "b";
  const std::string dup = keep == "a" ? "b" : "a";
  const std::string label = "builds \u00b7 cargo \u00b7 lockfile";
  std::map<std::string, Meta, std::less<>> want = {
      {"a", {}}, {"b", {}}, {"c", {std::nullopt, "mentions src/gone.rs, no longer in the project", std::nullopt}},
      {"d", {}}, {"e", {std::nullopt, std::nullopt, label}}, {"g", {}}, {"g2", {}}, {"orphan", {}}};
  want[dup].dup_of = keep;
  want[keep].topic = label;
  auto meta_rows = ledger::read_episode_meta(ledger_);
  // There is a row for each episode, also for those without any mark, such as d.
  ASSERT_EQ(meta_rows.size(), want.size());
  for (const auto& [uuid, m] : want) {
    EXPECT_EQ(meta_rows[uuid].dup_of, m.dup_of) << uuid;
    EXPECT_EQ(meta_rows[uuid].stale, m.stale) << uuid;
    EXPECT_EQ(meta_rows[uuid].topic, m.topic) << uuid;
  }

  EXPECT_EQ(first.episode_count, 8u);
  EXPECT_EQ(first.duplicate_count, 1u);
  EXPECT_EQ(first.stale_count, 1u);
  EXPECT_EQ(first.topic_count, 1u);
  // Only g was not said by the user; the two retired research entries are the old and the undated
  // one.
  EXPECT_EQ(first.guidance_retired, 1u);
  EXPECT_EQ(first.research_retired, 2u);
  // Two members and a duplicate from a second session.
  ASSERT_EQ(first.recurring.size(), 1u);
  EXPECT_EQ(first.recurring[0].label, label);
  // Samples come from the kept episode and e; the text of the duplicate is left out.
  EXPECT_EQ(first.recurring[0].samples, (std::vector<std::string>{keep == "a" ? "Cargo lockfile drift breaks release builds"
                                                                             : "Cargo lockfile drift breaks release builds again",
                                                                  e.text}));

  EXPECT_EQ(retired_why(old_research), "fetched over 180 days ago");
  EXPECT_EQ(retired_why(undated_research), "fetched over 180 days ago");
  EXPECT_EQ(retired_why(young_research), std::nullopt);
  EXPECT_EQ(retired_why(learning_of("g")), std::string(kNotSaidByUser));
  EXPECT_EQ(retired_why(learning_of("g2")), std::nullopt);
  // The entry is written whether or not the guidance was retired, so that a later run does not
  // check it again.
  EXPECT_EQ(ledger::meta_get(ledger_, "said_checked:g"), "1");
  EXPECT_EQ(ledger::meta_get(ledger_, "said_checked:g2"), "1");

  // Retiring appends an event, so an unchanged count proves that the second run retired nothing
  // anew.
  const int64_t events = count("SELECT COUNT(*) FROM events");
  UpkeepReport second = run_upkeep(ledger_, models_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(second.research_retired, 0u);
  EXPECT_EQ(second.guidance_retired, 0u);
  // Marks are computed afresh in each run, so the duplicate is counted again although nothing
  // changed.
  EXPECT_EQ(second.duplicate_count, 1u);
  auto again = ledger::read_episode_meta(ledger_);
  ASSERT_EQ(again.size(), meta_rows.size());
  for (const auto& [uuid, m] : meta_rows) {
    EXPECT_EQ(again[uuid].dup_of, m.dup_of);
    EXPECT_EQ(again[uuid].stale, m.stale);
    EXPECT_EQ(again[uuid].topic, m.topic);
  }
}

TEST_F(UpkeepTest, EmptyLedgerEmptiesTheMarks) {
  // A mark left over for an episode the ledger does not hold; the pass must remove it even with
  // nothing to process.
  ledger::put_episode_meta(ledger_, "gone", Meta{"x", std::nullopt, std::nullopt});
  UpkeepReport r = run_upkeep(ledger_, models_);
  EXPECT_EQ(r.episode_count + r.duplicate_count + r.stale_count + r.topic_count + r.research_retired +
                r.guidance_retired,
            0u);
  EXPECT_TRUE(r.recurring.empty());
  EXPECT_TRUE(ledger::read_episode_meta(ledger_).empty());
}

TEST_F(UpkeepTest, ReadersNeverSeeAHalfWrittenMarksTable) {
  for (int i = 0; i < 40; ++i) put("u" + std::to_string(i), "learning " + std::to_string(i), axis_vec(i % 8), "s1");
  // Fills the table before the reader starts, otherwise a count of 0 would be a legitimate first
  // reading.
  run_upkeep(ledger_, models_);
  std::atomic<bool> done = false;
  std::vector<int64_t> seen;
  std::thread reader([&] {
    // The reader needs a connection of its own: it then sees committed states alone, as another
    // process would.
    ledger::Ledger other = ledger::open_ledger(dir_ / "ledger.db");
    while (!done) seen.push_back(sqlite::query_one(other.db(), "SELECT COUNT(*) FROM episode_meta", {}, sqlite::first_int64));
  });
  for (int i = 0; i < 10; ++i) run_upkeep(ledger_, models_);
  done = true;
  // The reader thread owns the list of counts until it has been joined; reading it earlier would
  // be a data race.
  reader.join();
  ASSERT_FALSE(seen.empty());
  // The marks must be replaced in a single transaction. If old rows were deleted and new ones
  // inserted in separate commits, a count below 40 could show up here.
  for (int64_t n : seen) ASSERT_EQ(n, 40);
}

TEST_F(UpkeepTest, UserSaidCheckLooksOnlyAtUncheckedActiveGuidanceWithATranscript) {
  ledger::queue_session(ledger_, "s1", (dir_ / "t1.jsonl").string(), repo_.string());
  // Only the first line is the user's own words. Four texts stand inside markup on user lines and
  // one on an assistant line, so each episode below that stays active does so for a reason of its
  // own.
  qb::testing::write_file(dir_ / "t1.jsonl",
                          upkeep_user_line("Always Run The Tests") +
                              upkeep_user_line("<system-reminder>never force push</system-reminder>") +
                              upkeep_user_line("<system-reminder>keep commits small</system-reminder>") +
                              upkeep_user_line("<system-reminder>prefer tabs</system-reminder>") +
                              upkeep_user_line("<system-reminder>use the staging db</system-reminder>") +
                              Json{{"type", "assistant"}, {"message", {{"content", "write docs always"}}}}.dump() + "\n");
  Episode other_word = put("w", "User guidance: always run the tests", axis_vec(0), "s1");  // case differs
  Episode team = put("t", "User guidance: never force push", axis_vec(1), "s1", Space::team);
  Episode marked = put("m", "User guidance: keep commits small", axis_vec(2), "s1");
  // The presence of an entry blocks the check, not its value: m is skipped and keeps its "0".
  ledger::meta_put(ledger_, "said_checked:m", "0");
  Episode retired = put("r", "User guidance: prefer tabs", axis_vec(3), "s1");
  // Already retired, so the check must neither touch it nor replace the reason "by hand".
  learnlog::append_learning_event(ledger_, learnlog::EventScope::private_,
                                  learnlog::Retired{learning_of("r"), "by hand"});
  // The words occur on an assistant line alone. The episode is checked and marked but stays
  // active, unlike t, whose words stand inside markup on a user line.
  Episode agent = put("x", "User guidance: write docs always", axis_vec(4), "s1");
  // Lacks the "User guidance:" prefix, so it is no candidate, although its text appears inside
  // markup just like that of t.
  Episode no_prefix = put("n", "use the staging db", axis_vec(5), "s1");
  // No transcript exists for s9, so o is neither judged nor marked and stays open for a later
  // check.
  Episode no_transcript = put("o", "User guidance: use the staging db", axis_vec(6), "s9");

  EpisodeMap episodes;
  for (const auto* e : {&other_word, &team, &marked, &retired, &agent, &no_prefix, &no_transcript})
    episodes[e->uuid] = *e;
  EXPECT_EQ(user_said_check(ledger_, episodes, ledger::episode_sessions(ledger_)), 1u);

  EXPECT_EQ(retired_why(learning_of("t")), std::string(kNotSaidByUser));
  for (const auto* uuid : {"w", "m", "x", "n", "o"}) EXPECT_EQ(retired_why(learning_of(uuid)), std::nullopt) << uuid;
  EXPECT_EQ(retired_why(learning_of("r")), "by hand");
  bool shared = false;
  // Retiring a team learning must be recorded in the shared scope.
  for (const auto& ev : learnlog::events_of_learning(ledger_, learning_of("t")))
    if (std::holds_alternative<learnlog::Retired>(ev.body)) shared = ev.scope == learnlog::EventScope::shared;
  EXPECT_TRUE(shared);
  EXPECT_EQ(ledger::meta_get(ledger_, "said_checked:w"), "1");
  EXPECT_EQ(ledger::meta_get(ledger_, "said_checked:t"), "1");
  EXPECT_EQ(ledger::meta_get(ledger_, "said_checked:x"), "1");
  EXPECT_EQ(ledger::meta_get(ledger_, "said_checked:m"), "0");
  for (const auto* uuid : {"r", "n", "o"}) EXPECT_EQ(ledger::meta_get(ledger_, std::string("said_checked:") + uuid), std::nullopt);
}

TEST(UpkeepUserTexts, ReadsStringAndTextItemContentOfUserLines) {
  std::string t = upkeep_user_line("plain") +
                  R"({"type":"user","message":{"content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]}})"
                  "\n"
                  R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
                  "\n"
                  R"({"type":"user","message":{"content":42}})"
                  "\n"
                  R"({"type":"assistant","message":{"content":"user said"}})"
                  "\n{\"type\":\"user\" broken\n" +
                  upkeep_user_line("last");
  // Text items of one message are joined by a line break and other items are passed over. A
  // message without any text, such as a lone tool result or the number 42, adds no entry, and the
  // broken line does not stop the lines after it.
  EXPECT_EQ(user_texts(t), (std::vector<std::string>{"plain", "one\ntwo", "last"}));
}

}  // namespace
}  // namespace qb::memory::test
