// Plan templates: keeping a completed plan, offering it to a similar goal, and its counters;
// also replacing a goal's open tasks and linking the patterns a plan was made with.
#include "core/embed/embedder.hpp"
#include "core/store/store_fixture.hpp"

namespace qb::core::store {
namespace {

// Exercises plan templates from both ends and reads the results back through the second connection
// to the same database file. Some tests take a goal through planning, attempts and completion with
// store_ and check which template row is kept and how its counters move. The offer tests instead
// write rows with put() and vector_blob(), so that vector, record and repo are exact, and then ask
// the store for a match. The remaining tests cover the JSON form of a task list, the removal of
// open tasks, pattern links and the joining of title and description.
sqlite::Blob vector_blob(const std::vector<float>& v) {
  auto b = embed::vec_to_blob(v);
  return sqlite::Blob(b.begin(), b.end());
}

class TemplateTest : public StoreTest {
 protected:
  // A template row written directly, for exact control of vector, counters and repo.
  void put(const std::string& id, const sqlite::Blob& embedding, const std::string& tasks_json,
           std::optional<std::string> repo = std::nullopt, int successes = 1, int failures = 0) {
    // The uses column is left to its default; the counter check further down relies on it starting
    // at 0, as one recorded use reads back as 1.
    file_.execute("INSERT INTO plan_templates (id, goal_text, repo, embedding, tasks, source_goal, successes, "
                   "failures, created_at) VALUES (?1, 'text', ?2, ?3, ?4, 'g', ?5, ?6, 'x')",
                   {id, repo, embedding, tasks_json, successes, failures});
  }
  // Gives just the id of the offered template, or nullopt when none qualifies. Tests that check
  // the score call plan_templates themselves.
  std::optional<std::string> best(const std::string& text, std::optional<std::string> repo = std::nullopt,
                                  float min = 0.85f) {
    auto found = store_.plan_templates(text, repo, min);
    if (!found) return std::nullopt;
    return found->first.id;
  }
  // The smallest list the store will offer: it has one task, because an empty list is never
  // offered, and it omits parent_key and estimate_minutes, which the reader accepts as absent.
  const std::string one_task = R"([{"key":"k","title":"t","description":"","depends_on":[],"criteria":[]}])";
};

TEST_F(TemplateTest, CompletedGoalWithoutFailuresLeavesATemplate) {
  // The padding is deliberate: both parts must be trimmed and joined by a newline to give the
  // goal_text checked below.
  Goal g = store_.add_goal(" Add login ", " with tokens ", {{}, "repo-a"});
  NewTask a = new_task("a", std::nullopt, {}, {"c1", "c2"});
  a.estimate_minutes = 30;
  // The quotes and the newline must be escaped in the stored JSON and come back unchanged when it
  // is read.
  a.title = "Say \"hi\"\n";
  // The results follow the order of the plan: t[0] is a, t[1] is p, t[2] is s and t[3] is y.
  auto t = store_.insert_plan(g.id, {a, new_task("p"), new_task("s", "p", {"a", "y"}), new_task("y")});
  // Cancelled tasks are left out; references to them stay in the stored list.
  store_.set_task_status(t[3].id, TaskStatus::cancelled);
  store_.record_attempt(t[2].id, Outcome::pass, "");  // completes p too
  // Cancelling p only after its subtask has passed leaves s finished but with a parent that the
  // template leaves out.
  store_.set_task_status(t[1].id, TaskStatus::cancelled);
  // a is the last open task, so this attempt completes the goal, and completion is what writes the
  // template row read next.
  ASSERT_TRUE(store_.record_attempt(t[0].id, Outcome::pass, "").goal_done);

  sqlite::Stmt q(file_, "SELECT id, goal_text, repo, length(embedding), tasks, source_goal, uses, successes, "
                              "failures FROM plan_templates");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0).size(), 6u);
  EXPECT_EQ(q.text(1), "Add login\nwith tokens");
  EXPECT_EQ(q.opt_text(2), "repo-a");
  // 384 floats of 4 bytes each make 1536 bytes.
  EXPECT_EQ(q.int64(3), 1536);
  std::vector<std::string> s_deps = {t[0].id, t[3].id};
  // The stored list is in id order, and the ids are not known beforehand, so the expected pair has
  // to be sorted the same way.
  std::sort(s_deps.begin(), s_deps.end());
  // Doubled braces are literal ones for fmt. Keys are the task ids and not the plan's own keys;
  // {2} is the cancelled p and one of {3} and {4} is the cancelled y, so both dangling references
  // are expected here.
  EXPECT_EQ(q.text(4), fmt::format(
      R"([{{"key":"{0}","parent_key":null,"title":"Say \"hi\"\n","description":"about a","depends_on":[],)"
      R"("criteria":["c1","c2"],"estimate_minutes":30}},{{"key":"{1}","parent_key":"{2}","title":"task s",)"
      R"("description":"about s","depends_on":["{3}","{4}"],"criteria":["works"],"estimate_minutes":null}}])",
      t[0].id, t[2].id, t[1].id, s_deps[0], s_deps[1]));
  EXPECT_EQ(q.text(5), g.id);
  EXPECT_EQ(q.int64(6), 0);
  EXPECT_EQ(q.int64(7), 1);
  EXPECT_EQ(q.int64(8), 0);
  EXPECT_FALSE(q.step());

  // The same goal text finds it; the dangling references are dropped from the copy handed
  // out, so the plan can be stored, while the stored form keeps them.
  auto found = store_.plan_templates("Add login\nwith tokens", "repo-a", 0.85f);
  ASSERT_TRUE(found);
  // The same text gives a score of about 1, but float rounding rules out a test for exactly 1.
  EXPECT_GT(found->second, 0.99f);
  const auto& tasks = found->first.tasks;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].title, "Say \"hi\"\n");
  EXPECT_EQ(tasks[0].estimate_minutes, 30);
  EXPECT_EQ(tasks[0].criteria, (std::vector<std::string>{"c1", "c2"}));
  // s loses its parent p and its dependency y, both cancelled, and keeps its dependency on a.
  EXPECT_FALSE(tasks[1].parent_key);
  EXPECT_EQ(tasks[1].depends_on, std::vector<std::string>{t[0].id});
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_templates WHERE instr(tasks, '\"parent_key\":\"" + t[1].id + "\"') > 0"), 1);

  Goal next = add_goal("Add login again");
  // The template's keys are ids from the old goal. insert_plan treats them as plan keys and
  // resolves them to the new tasks, so the dependency must name the new id of a.
  auto planned = store_.insert_plan(next.id, tasks);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[1].depends_on, std::vector<std::string>{planned[0].id});
}

TEST_F(TemplateTest, FailedAttemptsPreventATemplateAndChargeAUsedOne) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("a"), new_task("b")});
  store_.record_attempt(t[1].id, Outcome::fail, "");
  store_.set_task_status(t[1].id, TaskStatus::cancelled);  // still counts
  ASSERT_TRUE(store_.record_attempt(t[0].id, Outcome::pass, "").goal_done);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_templates"), 0);

  // A goal without tasks keeps nothing either.
  Goal empty = add_goal();
  EXPECT_FALSE(store_.save_template(empty.id));

  // A goal planned from a template credits it on completion (after being charged per failure)
  // and keeps no template of its own.
  put("tmpl01", vector_blob(std::vector<float>(384, 0.0f)), one_task);
  Goal used = add_goal();
  auto u = store_.insert_plan(used.id, {new_task("a")});
  store_.record_template_use(used.id, "tmpl01");
  EXPECT_EQ(store_.goal_template(used.id), "tmpl01");
  store_.record_attempt(u[0].id, Outcome::fail, "");
  store_.record_attempt(u[0].id, Outcome::fail, "");
  store_.record_attempt(u[0].id, Outcome::pass, "");
  // The row starts at 0/1/0. Recording the use makes it 1/1/0, the two failed attempts 1/1/2, and
  // the pass that completes the goal 1/2/2.
  EXPECT_EQ(text("SELECT uses || '/' || successes || '/' || failures FROM plan_templates"), "1/2/2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_templates"), 1);

  store_.template_failed(empty.id);  // no template: nothing happens
  EXPECT_EQ(count("SELECT failures FROM plan_templates"), 2);
}

TEST_F(TemplateTest, OfferRules) {
  // The rows hold the embedding of the very text that is searched for, so the score is the same in
  // every case and only record, repo and task list decide.
  std::vector<float> q = embed::embed("make the build faster");
  sqlite::Blob exact = vector_blob(q);
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::optional<std::string>, int, int, std::string>> rows;  // id, repo, s, f, json
    std::optional<std::string> repo;
    std::optional<std::string> expect;
  } cases[] = {
      {"even record not offered", {{"t1", std::nullopt, 2, 2, one_task}}, std::nullopt, std::nullopt},
      {"better record offered", {{"t1", std::nullopt, 3, 2, one_task}}, std::nullopt, "t1"},
      {"template without repo serves any goal", {{"t1", std::nullopt, 1, 0, one_task}}, "b", "t1"},
      {"goal without repo considers all", {{"t1", "a", 1, 0, one_task}}, std::nullopt, "t1"},
      {"other repo skipped", {{"t1", "a", 1, 0, one_task}}, "b", std::nullopt},
      {"same repo considered", {{"t1", "a", 1, 0, one_task}}, "a", "t1"},
      {"empty list never offered", {{"t1", std::nullopt, 1, 0, "[]"}}, std::nullopt, std::nullopt},
      {"unreadable list skipped, next offered",
       {{"t1", std::nullopt, 1, 0, "not json"}, {"t2", std::nullopt, 1, 0, one_task}}, std::nullopt, "t2"},
      {"equal scores: first read wins",
       {{"t1", std::nullopt, 1, 0, one_task}, {"t2", std::nullopt, 1, 0, one_task}}, std::nullopt, "t1"},
  };
  for (const Case& c : cases) {
    // Cases reuse the ids t1 and t2, and a row left over from the previous case could be offered
    // in place of the expected one.
    file_.execute("DELETE FROM plan_templates");
    for (const auto& [id, repo, s, f, json] : c.rows) put(id, exact, json, repo, s, f);
    EXPECT_EQ(best("make the build faster", c.repo), c.expect) << c.name;
  }

  // Scores: a score equal to the minimum is accepted, a hair below is not; a short blob is
  // scored over its own length; bytes past the last whole float are ignored.
  file_.execute("DELETE FROM plan_templates");
  put("full", exact, one_task);
  // The vector's product with itself is the exact score the store should compute. It is taken from
  // the data because rounding may leave it slightly off 1.
  float self = embed::dot(q, q);
  EXPECT_EQ(best("make the build faster", std::nullopt, self), "full");
  // nextafter gives the very next float above the score, the tightest minimum that must still
  // refuse it.
  EXPECT_EQ(best("make the build faster", std::nullopt, std::nextafter(self, 2.0f)), std::nullopt);

  file_.execute("DELETE FROM plan_templates");
  sqlite::Blob odd = exact;
  // The blob is now 1537 bytes long: 384 whole floats and one stray byte, which must not change
  // the score.
  odd.push_back(0x7f);
  put("odd", odd, one_task);
  // A minimum of -1 keeps the threshold out of the way, so the score itself can be checked.
  auto found = store_.plan_templates("make the build faster", std::nullopt, -1.0f);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, self);

  file_.execute("DELETE FROM plan_templates");
  // Eight bytes hold two floats, so only q[0] and q[1] take part in the score.
  put("short", sqlite::Blob(exact.begin(), exact.begin() + 8), one_task);
  found = store_.plan_templates("make the build faster", std::nullopt, -1.0f);
  ASSERT_TRUE(found);
  // This is an exact comparison, so the sum is written out in order; starting from -0.0f leaves
  // the first product unchanged.
  EXPECT_EQ(found->second, -0.0f + q[0] * q[0] + q[1] * q[1]);

  // A text in the embedding column fails the whole call.
  file_.execute("UPDATE plan_templates SET embedding = 'text'");
  EXPECT_NE(error_of([&] { store_.plan_templates("x", std::nullopt, 0.0f); }), qb::testing::kNoError);
}

TEST(TemplateJson, TaskListRoundTripAndStrictReading) {
  // Covers what a writer could lose: a non-ASCII letter, quotes, a newline and a negative
  // estimate. The bare task below checks that absent optionals stay absent.
  NewTask full{"k1", "p", "T \u00e9 \"q\"", "d\n", {"a", "b"}, {"c"}, -5};
  NewTask bare{"k2", std::nullopt, "t", "", {}, {}, std::nullopt};
  std::string json = tasks_to_json({full, bare});
  EXPECT_EQ(tasks_from_json(json), (std::vector<NewTask>{full, bare}));
  EXPECT_EQ(tasks_to_json({}), "[]");

  // Every required member except key, so that each case can add, repeat, mistype or omit the key
  // itself.
  const std::string base = R"("title":"t","description":"","depends_on":[],"criteria":[])";
  // Member order is free and unknown members are ignored, while a repeated or missing key, a wrong
  // type, trailing text or a top-level object is refused. 9223372036854775807 is the largest
  // int64_t, so one more must fail and not wrap.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" [ {\"x\":1, \"criteria\":[], \"key\":\"k\", \"depends_on\":[], \"description\":\"\", \"title\":\"t\"} ]\n", true},
      {"[{\"key\":\"k\"," + base + ",\"parent_key\":null,\"estimate_minutes\":null}]", true},
      {"[{\"key\":\"k\"," + base + ",\"estimate_minutes\":9223372036854775807}]", true},
      {"[{\"key\":\"k\"," + base + ",\"estimate_minutes\":9223372036854775808}]", false},
      {"[{\"key\":\"k\"," + base + ",\"estimate_minutes\":1.5}]", false},
      {"[{\"key\":\"k\",\"key\":\"j\"," + base + "}]", false},
      {"[{" + base + "}]", false},
      {"[{\"key\":\"k\"," + base + "}] x", false},
      {"{\"key\":\"k\"}", false},
      {"[{\"key\":1," + base + "}]", false},
  };
  for (const Case& c : cases) {
    std::string err = error_of([&] { tasks_from_json(c.text); });
    EXPECT_EQ(err == qb::testing::kNoError, c.ok) << c.text << " -> " << err;
  }
}

TEST_F(StoreTest, DeleteOpenTasksKeepsFinishedWorkAndItsParents) {
  Goal g = add_goal();
  // In the result, t[1] is p1, t[4] is q1, t[6] is done and t[7] is gone.
  auto t = store_.insert_plan(g.id, {new_task("p"), new_task("p1", "p"), new_task("p2", "p"), new_task("q"),
                                     new_task("q1", "q"), new_task("q2", "q"), new_task("done"), new_task("gone")});
  store_.record_attempt(t[4].id, Outcome::pass, "");
  store_.record_attempt(t[6].id, Outcome::pass, "");
  store_.set_task_status(t[7].id, TaskStatus::cancelled);
  // A failed attempt leaves p1 open, so it is deleted although it has an attempt on record.
  store_.record_attempt(t[1].id, Outcome::fail, "");
  // Deleted: p, p1, p2 (open parent with open subtasks) and q2; kept: q with its done q1.
  EXPECT_EQ(store_.delete_open_tasks(g.id), 4u);
  std::vector<std::string> left;
  for (const Task& task : store_.goal_tasks(g.id)) left.push_back(task.title);
  // The cancelled task stays, as cancelled does not count as open. The rest keep the order of the
  // plan.
  EXPECT_EQ(left, (std::vector<std::string>{"task q", "task q1", "task done", "task gone"}));
  // Three attempts were recorded; the one on p1 is gone, leaving those on q1 and done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 2) << "attempts of deleted tasks go with them";
  EXPECT_EQ(store_.delete_open_tasks(g.id), 0u);  // q stays while it holds finished work
}

TEST_F(StoreTest, LinkGoalPatternsReplacesTheList) {
  Goal g = add_goal();
  // goal_patterns refers to these rows by foreign key, so the patterns must exist before they can
  // be linked.
  for (const char* id : {"a", "b"})
    file_.execute("INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, "
                   "created_at, updated_at) VALUES (?1, 't', 'g', 'global', 1, 'approved', 'user', 'x', 'x', 'x')",
                   {id});
  // A repeated id is linked once and is not an error.
  store_.link_goal_patterns(g.id, {"a", "a"});
  EXPECT_EQ(text("SELECT group_concat(pattern_id) FROM goal_patterns"), "a");
  store_.link_goal_patterns(g.id, {"b"});
  EXPECT_EQ(text("SELECT group_concat(pattern_id) FROM goal_patterns"), "b");
  EXPECT_EQ(error_of([&] { store_.link_goal_patterns(g.id, {"a", "nope"}); }), "FOREIGN KEY constraint failed");
  // The failed call must leave the old link in place: neither the removal of b nor the link to a
  // may survive it.
  EXPECT_EQ(text("SELECT group_concat(pattern_id) FROM goal_patterns"), "b");
  store_.link_goal_patterns(g.id, {});
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_patterns"), 0);
}

TEST(JoinTitleDescription, Cases) {
  // Each part is trimmed first, and the newline appears only when both parts have text.
  EXPECT_EQ(join_title_description("  Title \t", ""), "Title");
  EXPECT_EQ(join_title_description(" T ", "  d\n"), "T\nd");
  EXPECT_EQ(join_title_description("", " d "), "d");
}

}  // namespace
}  // namespace qb::core::store
