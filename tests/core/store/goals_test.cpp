// Goals and tasks in the store: adding, reading, listing, status changes and row decoding.
#include "core/store/store_fixture.hpp"
#include "platform/crypto/ids.hpp"

namespace qb::core::store {
namespace {

// Takes goals and tasks through the store and compares what comes back with what was written. Most
// tests start from add_goal and insert_plan, change state through store_, and read the row again.
// Where a test needs a fixed id, an exact time or a value the store would not write, it goes
// through file_ by SQL, and the next read by store_ sees that row. Errors are compared by their
// full text where callers can rely on it.
TEST_F(StoreTest, AddGoalTrimsAndStoresANewOpenGoal) {
  // Trimming covers Unicode blanks as well: the no-break space and the ideographic space around
  // "why" both go. The tab inside the title stays, since only the ends are trimmed.
  Goal g = store_.add_goal("  Ship the\tthing \n", "\u00a0 why \u3000", {{"rust", "c++"}, "repo-a"});
  EXPECT_EQ(g.title, "Ship the\tthing");
  EXPECT_EQ(g.description, "why");
  EXPECT_EQ(g.status, GoalStatus::open);
  EXPECT_EQ(g.created_at, g.updated_at);
  EXPECT_FALSE(g.planned_by);
  EXPECT_EQ(g.repo, "repo-a");
  EXPECT_EQ(g.languages, (std::vector<std::string>{"rust", "c++"}));
  ASSERT_EQ(g.id.size(), 6u);
  EXPECT_EQ(g.id.find_first_not_of(qb::kIdAlphabet), std::string::npos);
  EXPECT_EQ(text("SELECT languages FROM goals"), "rust,c++");
  // The stored time text is the store form: a space, and +00:00.
  auto created = text("SELECT created_at FROM goals");
  ASSERT_TRUE(created);
  // The date takes characters 0 to 9, so index 10 is the separator between date and time.
  EXPECT_EQ((*created)[10], ' ');
  EXPECT_EQ(created->substr(created->size() - 6), "+00:00");

  Goal bare = store_.add_goal("x", "", {});
  EXPECT_FALSE(bare.repo);
  EXPECT_TRUE(bare.languages.empty());
  // No repository is stored as NULL, but no languages as empty text, so a query for either must
  // test for the right one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM goals WHERE repo IS NULL AND languages = ''"), 1);
}

TEST_F(StoreTest, EmptyGoalTitleStoresNothing) {
  EXPECT_EQ(error_of([&] { store_.add_goal(" \t\n ", "d", {}); }), "goal title is empty");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goals"), 0);
}

TEST_F(StoreTest, LanguagesSplitAtEveryCommaDroppingEmptyPieces) {
  Goal g = add_goal();
  struct Case {
    const char* stored;
    std::vector<std::string> read;
  } cases[] = {{"a,,b,", {"a", "b"}}, {"", {}}, {",", {}}, {" a , b", {" a ", " b"}}};
  for (const auto& c : cases) {
    // Pieces are not trimmed: " a , b" gives " a " and " b", while "," alone gives no names.
    file_.execute("UPDATE goals SET languages = ?1", {c.stored});
    EXPECT_EQ(store_.goal(g.id).languages, c.read) << c.stored;
  }
  // A name holding a comma comes back as two names.
  Goal h = store_.add_goal("y", "", {{"a,b"}, std::nullopt});
  EXPECT_EQ(h.languages, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, ListGoalsFiltersByStatusAndOrdersByTimeThenId) {
  // Three of the rows share this time, so their order rests on the id alone.
  const char* t = "2026-01-01 00:00:00+00:00";
  // The rows go in by SQL because the test needs chosen ids and times. "dd" lies half a second
  // before the shared time and "mm" one millisecond after it, so fractions have to count in the
  // order.
  for (auto [id, status, created] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"zz", "open", t}, {"aa", "planned", t}, {"dd", "done", "2025-12-31 23:59:59.5+00:00"},
           {"ar", "archived", t}, {"mm", "open", "2026-01-01 00:00:00.001+00:00"}})
    file_.execute("INSERT INTO goals (id, title, status, created_at, updated_at) VALUES (?1, 'g', ?2, ?3, ?3)",
                   {id, status, created});
  auto ids = [](const std::vector<Goal>& goals) {
    std::vector<std::string> out;
    for (const auto& g : goals) out.push_back(g.id);
    return out;
  };
  using V = std::vector<std::string>;
  // Open and planned goals are listed whatever the flags. The first flag adds done goals and the
  // second archived ones.
  EXPECT_EQ(ids(store_.list_goals(false, false)), (V{"aa", "zz", "mm"}));
  EXPECT_EQ(ids(store_.list_goals(true, false)), (V{"dd", "aa", "zz", "mm"}));
  EXPECT_EQ(ids(store_.list_goals(false, true)), (V{"aa", "ar", "zz", "mm"}));
  EXPECT_EQ(ids(store_.list_goals(true, true)), (V{"dd", "aa", "ar", "zz", "mm"}));
  // The same list as list_goals(true, false): done goals come in, the archived one stays out.
  EXPECT_EQ(ids(store_.list_open_goals(true)), (V{"dd", "aa", "zz", "mm"}));
}

TEST_F(StoreTest, GoalStatusAndPlannedBy) {
  Goal g = add_goal();
  store_.set_goal_status(g.id, GoalStatus::archived);
  Goal after = store_.goal(g.id);
  EXPECT_EQ(after.status, GoalStatus::archived);
  // Strictly later, so the stored times must be fine enough to tell two calls in a row apart.
  EXPECT_GT(after.updated_at, g.updated_at);

  store_.set_planned_by(g.id, "cache");
  Goal planned = store_.goal(g.id);
  EXPECT_EQ(planned.planned_by, "cache");
  // Noting who planned a goal is not a change to it, so updated_at stays.
  EXPECT_EQ(planned.updated_at, after.updated_at);

  EXPECT_EQ(error_of([&] { store_.goal("nope42"); }), "no goal with id nope42");
  EXPECT_EQ(error_of([&] { store_.set_goal_status("nope42", GoalStatus::done); }), "no goal with id nope42");
  store_.set_planned_by("nope42", "local");  // no such goal: nothing changes, no error
}

TEST_F(StoreTest, GoalTasksCarryCriteriaAndDependenciesInOrder) {
  Goal g = add_goal();
  auto tasks = store_.insert_plan(g.id, {new_task("p"), new_task("c", "p", {}, {"one", "two", "three"}),
                                         new_task("x"), new_task("y", std::nullopt, {"x", "c"})});
  file_.execute("UPDATE criteria SET met = 0 WHERE position = 1");
  // The stored number reads as a three-way value: NULL is not judged, 0 is unmet, and a nonzero
  // number such as 7 is met.
  file_.execute("UPDATE criteria SET met = 7 WHERE position = 2");
  auto read = store_.goal_tasks(g.id);
  ASSERT_EQ(read.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read[i].position, i);
  EXPECT_EQ(read[1].parent_id, read[0].id);
  ASSERT_EQ(read[1].criteria.size(), 3u);
  EXPECT_EQ(read[1].criteria[0].text, "one");
  EXPECT_FALSE(read[1].criteria[0].met);
  EXPECT_EQ(read[1].criteria[1].met, false);
  EXPECT_EQ(read[1].criteria[2].met, true);
  // The plan names "x" before "c", but dependencies come back sorted by id. The store makes the
  // ids, so the expected order has to be worked out here.
  std::vector<std::string> deps = {read[2].id, read[1].id};
  std::sort(deps.begin(), deps.end());
  EXPECT_EQ(read[3].depends_on, deps);

  EXPECT_TRUE(store_.goal_tasks("nope42").empty());

  // The listing read: the same rows in the same order, without criteria and dependencies.
  std::vector<Task> rows;
  store_.for_each_goal_task_row(g.id, [&](Task t) { rows.push_back(std::move(t)); });
  ASSERT_EQ(rows.size(), read.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, read[i].id);
    EXPECT_EQ(rows[i].parent_id, read[i].parent_id);
    EXPECT_EQ(rows[i].title, read[i].title);
    EXPECT_EQ(rows[i].status, read[i].status);
    EXPECT_TRUE(rows[i].criteria.empty());
    EXPECT_TRUE(rows[i].depends_on.empty());
  }
  // For an unknown goal the callback is not called, matching the empty list from goal_tasks.
  store_.for_each_goal_task_row("nope42", [](Task) { ADD_FAILURE() << "a task of an unknown goal"; });

  Task one = store_.task(read[3].id);
  EXPECT_EQ(one.depends_on, deps);
  EXPECT_EQ(error_of([&] { store_.task("nope42"); }), "no task with id nope42");
}

TEST_F(StoreTest, TaskStatusMovesKeepFirstStartAndClearCompletion) {
  Goal g = add_goal();
  std::string id = store_.insert_plan(g.id, {new_task("a")})[0].id;
  Task started = store_.set_task_status(id, TaskStatus::in_progress);
  ASSERT_TRUE(started.started_at);
  EXPECT_EQ(started.started_at, started.updated_at);
  Task again = store_.set_task_status(id, TaskStatus::in_progress);
  EXPECT_EQ(again.started_at, started.started_at);
  EXPECT_EQ(store_.set_task_status(id, TaskStatus::todo).started_at, started.started_at);

  // Completion goes through mark_done, as set_task_status refuses done.
  store_.mark_done(id, now());
  ASSERT_TRUE(store_.task(id).completed_at);
  Task reopened = store_.set_task_status(id, TaskStatus::blocked);
  EXPECT_EQ(reopened.status, TaskStatus::blocked);
  EXPECT_FALSE(reopened.completed_at);

  EXPECT_EQ(error_of([&] { store_.set_task_status(id, TaskStatus::done); }), "use complete_task to mark a task done");
  // The refusal of done comes before the lookup, so an unknown id gets this message and not "no
  // task with id".
  EXPECT_EQ(error_of([&] { store_.set_task_status("nope42", TaskStatus::done); }),
            "use complete_task to mark a task done");
  EXPECT_EQ(error_of([&] { store_.set_task_status("nope42", TaskStatus::todo); }), "no task with id nope42");
}

TEST_F(StoreTest, UpdateTask) {
  Goal g = add_goal();
  Task t = store_.insert_plan(g.id, {new_task("a")})[0];
  // A missing value leaves its field alone, yet the call still moves updated_at.
  Task same = store_.update_task(t.id, std::nullopt, std::nullopt);
  EXPECT_EQ(same.title, t.title);
  EXPECT_GT(same.updated_at, t.updated_at);
  // Blank text is a value, unlike a missing one: it clears the description, but as a title it is
  // refused.
  Task changed = store_.update_task(t.id, " New title ", "   ");
  EXPECT_EQ(changed.title, "New title");
  EXPECT_EQ(changed.description, "");
  EXPECT_EQ(error_of([&] { store_.update_task(t.id, " ", std::nullopt); }), "a task needs a title");
  EXPECT_EQ(store_.task(t.id).title, "New title");
  EXPECT_EQ(error_of([&] { store_.update_task("nope42", std::nullopt, std::nullopt); }), "no task with id nope42");
}

TEST_F(StoreTest, OpenCountsLeaveOutDoneAndCancelled) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("p"), new_task("a", "p"), new_task("b", "p"), new_task("c", "p"),
                                     new_task("d", "p"), new_task("e", "p")});
  store_.set_task_status(t[2].id, TaskStatus::in_progress);
  store_.set_task_status(t[3].id, TaskStatus::blocked);
  store_.mark_done(t[4].id, now());
  store_.set_task_status(t[5].id, TaskStatus::cancelled);
  EXPECT_EQ(store_.open_children(t[0].id), 3);
  EXPECT_EQ(store_.open_children(t[1].id), 0);
  EXPECT_EQ(store_.open_goal_tasks(g.id), 4);
}

TEST_F(StoreTest, BadStoredValuesFailTheRowRead) {
  Goal g = add_goal();
  std::string id = store_.insert_plan(g.id, {new_task("a")})[0].id;

  file_.pragma_bool("ignore_check_constraints", true);  // an older or foreign writer
  file_.execute("UPDATE tasks SET status = 'Todo'");
  try {
    store_.goal_tasks(g.id);
    FAIL() << "read a task with status Todo";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("column 5"), std::string::npos) << e.message();
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "invalid TaskStatus: Todo");
  }
  EXPECT_EQ(error_of([] { parse_word<TaskStatus>("Todo"); }), "invalid TaskStatus: Todo");
  // The word is not trimmed either; the second space in the message is the one from the input.
  EXPECT_EQ(error_of([] { parse_word<GoalStatus>(" open"); }), "invalid GoalStatus:  open");

  file_.execute("UPDATE tasks SET status = 'todo', updated_at = 'yesterday'");
  // The test asks for some error without fixing its wording.
  EXPECT_NE(error_of([&] { store_.task(id); }), qb::testing::kNoError);
  // Other forms a reader meets: "T", other offsets, no offset at all.
  file_.execute("UPDATE tasks SET updated_at = '2026-03-01 09:30:05', completed_at = '2026-03-01T09:30:05.25-01:00'");
  Task t = store_.task(id);
  // A time without an offset is read as UTC. With "-01:00" an hour is added, so 09:30:05.25
  // becomes 10:30:05.250 UTC.
  EXPECT_EQ(t.updated_at, *parse_time("2026-03-01 09:30:05+00:00"));
  EXPECT_EQ(t.completed_at, *parse_time("2026-03-01 10:30:05.250+00:00"));
  // The column's text affinity turns an integer into digits, which are no time stamp.
  file_.execute("UPDATE tasks SET completed_at = 1700000000");
  EXPECT_NE(error_of([&] { store_.task(id); }), qb::testing::kNoError);
}

}  // namespace
}  // namespace qb::core::store
