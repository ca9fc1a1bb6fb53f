// The longest texts the store takes: a write over a limit is refused whole with the limit named,
// a text at the limit is kept, and limits count characters, not bytes.
#include "core/text_limits.hpp"
#include "core/store/store_fixture.hpp"

namespace qb::core::store {
namespace {

// `n` characters of two bytes each.
std::string wide_text(size_t n) {
  std::string text;
  // The escape is the two-byte UTF-8 form, so wide_text(3) is 3 characters but 6 bytes, which
  // tells a character count from a byte count.
  for (size_t i = 0; i < n; ++i) text += "\xc3\xa9";  // é
  return text;
}

// Starts each test with one goal, one task and one pattern, so that updates, attempts and pattern
// edits have a row to act on.
class TextLimitsTest : public StoreTest {
 protected:
  TextLimitsTest() {
    goal_ = add_goal();
    task_ = store_.insert_plan(goal_.id, {new_task("a")}).front().id;
    // Written through the second connection because the test needs a pattern with a known id and
    // text; edit_pattern then finds it as p1.
    file_.execute("INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin, "
                  "source_episode_ids, last_decay_at, created_at, updated_at) VALUES ('p1', 'tests fail', "
                  "'read the log', 'global', '', 0.5, 'pending', 'learned', '[]', 'x', "
                  "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
  }
  // Everything a refused write could have changed.
  std::string rows() {
    // The counts reveal added rows, and the two texts reveal a changed title, description, trigger
    // or guidance. Each text query reads one row, which is enough while the fixture's task and
    // pattern are the only ones. Dereferencing the results relies on those rows being there.
    return std::to_string(count("SELECT COUNT(*) FROM goals")) + " " + std::to_string(count("SELECT COUNT(*) FROM tasks")) +
           " " + std::to_string(count("SELECT COUNT(*) FROM criteria")) + " " +
           std::to_string(count("SELECT COUNT(*) FROM attempts")) + " " + *text("SELECT title || description FROM tasks") +
           " " + *text("SELECT trigger || guidance FROM patterns");
  }
  // Starts from new_task so that only the text under test is unusual; the key is b in every case.
  NewTask task_with(const std::string& title, const std::string& description, std::vector<std::string> criteria) {
    NewTask t = new_task("b", std::nullopt, {}, std::move(criteria));
    t.title = title;
    t.description = description;
    return t;
  }
  Goal goal_;
  std::string task_;
};

TEST_F(TextLimitsTest, AWriteOverALimitIsRefusedWhole) {
  const std::string over_title(kTitleLimit.max_chars + 1, 't');
  const std::string over_description(kDescriptionLimit.max_chars + 1, 'd');
  // Two-byte characters make this 2001 characters but 4002 bytes. The expected message says 2001,
  // so it also shows which of the two is reported.
  const std::string over_criterion = wide_text(kCriterionLimit.max_chars + 1);
  const std::string over_notes(kNotesLimit.max_chars + 1, 'n');
  const std::string over_pattern(kPatternTextLimit.max_chars + 1, 'p');
  const std::vector<std::string> too_many(kMaxCriteria + 1, "works");
  // Each write breaks one limit by one, and the message must give both the actual size and the
  // limit. The first insert_plan case puts a valid task ahead of the one that is too long, so a
  // store that wrote tasks before checking them all would leave a row behind.
  struct Case {
    std::function<void()> write;
    std::string error;
  } cases[] = {
      {[&] { store_.add_goal(over_title, "", {}); }, "too long: a title of 1001 characters (at most 1000)"},
      {[&] { store_.add_goal("Fine", over_description, {}); },
       "too long: a description of 100001 characters (at most 100000)"},
      {[&] { store_.update_task(task_, over_title, std::nullopt); },
       "too long: a title of 1001 characters (at most 1000)"},
      {[&] { store_.update_task(task_, std::nullopt, over_description); },
       "too long: a description of 100001 characters (at most 100000)"},
      {[&] { store_.insert_plan(goal_.id, {new_task("c"), task_with(over_title, "", {"works"})}); },
       "too long: a title of 1001 characters (at most 1000)"},
      {[&] { store_.insert_plan(goal_.id, {task_with("t", over_description, {"works"})}); },
       "too long: a description of 100001 characters (at most 100000)"},
      {[&] { store_.insert_plan(goal_.id, {task_with("t", "", {"works", over_criterion})}); },
       "too long: an acceptance criterion of 2001 characters (at most 2000)"},
      {[&] { store_.insert_plan(goal_.id, {task_with("t", "", too_many)}); },
       "too many acceptance criteria: 101 (at most 100)"},
      {[&] { store_.record_attempt(task_, Outcome::fail, over_notes); },
       "too long: notes of 100001 characters (at most 100000)"},
      {[&] { store_.edit_pattern("p1", over_pattern, std::nullopt, std::nullopt); },
       "too long: a pattern's text of 4001 characters (at most 4000)"},
      {[&] { store_.edit_pattern("p1", std::nullopt, over_pattern, std::nullopt); },
       "too long: a pattern's text of 4001 characters (at most 4000)"},
  };
  // Taken once, before any write, so every case is compared with the untouched state and not with
  // what the previous case left.
  const std::string before = rows();
  for (const Case& c : cases) {
    // Compares the error with its causes, so any extra context wrapped around the message would
    // show up as a difference.
    EXPECT_EQ(error_chain_of(c.write), c.error);
    EXPECT_EQ(rows(), before) << c.error;
  }
}

TEST_F(TextLimitsTest, TextsAtTheLimitAreKept) {
  // Characters count, not bytes: each of these has twice as many bytes as its limit allows characters.
  const std::string title = wide_text(kTitleLimit.max_chars);
  // Both criterion limits are met at once: 100 criteria of 2000 characters, or 4000 bytes, each.
  const std::vector<std::string> criteria(kMaxCriteria, wide_text(kCriterionLimit.max_chars));
  const Goal goal = store_.add_goal(title, wide_text(kDescriptionLimit.max_chars), {});
  EXPECT_EQ(store_.goal(goal.id).title, title);
  const Task task = store_.insert_plan(goal.id, {task_with(title, "", criteria)}).front();
  EXPECT_EQ(store_.task(task.id).criteria.size(), kMaxCriteria);
  store_.record_attempt(task.id, Outcome::fail, wide_text(kNotesLimit.max_chars));
  // size() counts bytes, so 100000 two-byte characters read back as 200000. A smaller figure would
  // mean that the notes were cut.
  EXPECT_EQ(store_.task_attempts(task.id).front().notes.size(), 2 * kNotesLimit.max_chars);
  // edit_pattern returns the pattern as edited, so the trigger can be compared without another
  // query.
  EXPECT_EQ(store_.edit_pattern("p1", wide_text(kPatternTextLimit.max_chars), std::nullopt, std::nullopt).trigger,
            wide_text(kPatternTextLimit.max_chars));
}

}  // namespace
}  // namespace qb::core::store
