// The goal and task operations against a real store: golden answers for a small fixed store
// (key order, nulls, time texts), next-task selection, and the changes each operation makes.
#include "core/api/api_fixture.hpp"
#include "core/api/next_tasks.hpp"
#include "platform/json/dump.hpp"

namespace qb::core::api {
namespace {

// Checks the goal and task commands from both sides: rows written by SQL are read back through
// `goals` and `today`, and changes made through commands are checked in their answers or in the
// store. SQL gives the rows fixed ids and times, which the golden texts need, and lets tests store
// bytes and states directly. Tests that mention g1, g2 or their tasks must call `fixture()` first.
// `next_tasks` is also called directly, to pass a goal or a count without a command.
class GoalOps : public ApiTest {
 protected:
  // Goal g1 (planned, with repo, languages and planned_by) holds a parent p with a done child
  // c1 and a todo child c2, and a task t that depends on c2; goal g2 (open) has no tasks.
  void fixture() {
    // The times carry no fraction or one of 3, 6 or 9 digits, and the golden answer expects the
    // same digits back, with `T` and `Z` in place of the space and the offset. The languages
    // 'rust,go' become a list of two and the empty text an empty list.
    sql("INSERT INTO goals (id, title, description, status, created_at, updated_at, repo, languages, planned_by) "
        "VALUES ('g1', 'Ship blog', 'with RSS', 'planned', '2026-05-04 09:30:00+00:00', "
        "'2026-05-04 09:30:00.250+00:00', 'blog', 'rust,go', 'local'), "
        "('g2', 'Second', '', 'open', '2026-05-05 08:00:00.000001+00:00', '2026-05-05 08:00:00.123456789+00:00', "
        "NULL, '', NULL)");
    sql("INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, estimate_minutes, "
        "created_at, updated_at, completed_at, started_at) VALUES "
        "('p', 'g1', NULL, 'Parent', '', 'in_progress', 1, NULL, '2026-05-04 09:30:00+00:00', "
        "'2026-05-04 09:30:00+00:00', NULL, '2026-05-04 10:00:00+00:00'), "
        "('c1', 'g1', 'p', 'Child one', 'first', 'done', 2, 30, '2026-05-04 09:30:00+00:00', "
        "'2026-05-04 09:30:00+00:00', '2026-05-04 11:00:00.120+00:00', NULL), "
        "('c2', 'g1', 'p', 'Child two', '', 'todo', 3, NULL, '2026-05-04 09:30:00+00:00', "
        "'2026-05-04 09:30:00+00:00', NULL, NULL), "
        "('t', 'g1', NULL, 'Then', '', 'todo', 4, NULL, '2026-05-04 09:30:00+00:00', "
        "'2026-05-04 09:30:00+00:00', NULL, NULL)");
    // The three values of `met` cover its three answers: 1 is true, 0 is false and NULL stays
    // null, meaning no verdict is stored.
    sql("INSERT INTO criteria (task_id, position, text, met) VALUES ('c1', 0, 'page loads', 1), "
        "('c1', 1, 'feed ok', 0), ('c2', 0, 'later', NULL)");
    sql("INSERT INTO task_deps (task_id, depends_on) VALUES ('t', 'c2')");
  }
};

TEST_F(GoalOps, GoalsAnswerGolden) {
  fixture();
  // The comparison is on text, so a member that vanished, instead of being null, would show. The
  // keys stand in alphabetical order because the JSON library's default object type sorts them; a
  // new member has to be put in its sorted place here.
  const std::string want =
      R"({"goals":[{"goal":{"created_at":"2026-05-04T09:30:00Z","description":"with RSS","id":"g1",)"
      R"("languages":["rust","go"],"planned_by":"local","repo":"blog","status":"planned","title":"Ship blog",)"
      R"("updated_at":"2026-05-04T09:30:00.250Z"},"tasks":[)"
      R"({"completed_at":null,"created_at":"2026-05-04T09:30:00Z","criteria":[],"depends_on":[],"description":"",)"
      R"("estimate_minutes":null,"goal_id":"g1","id":"p","parent_id":null,"position":1,)"
      R"("started_at":"2026-05-04T10:00:00Z","status":"in_progress","title":"Parent","updated_at":"2026-05-04T09:30:00Z"},)"
      R"({"completed_at":"2026-05-04T11:00:00.120Z","created_at":"2026-05-04T09:30:00Z",)"
      R"("criteria":[{"met":true,"text":"page loads"},{"met":false,"text":"feed ok"}],"depends_on":[],)"
      R"("description":"first","estimate_minutes":30,"goal_id":"g1","id":"c1","parent_id":"p","position":2,)"
      R"("started_at":null,"status":"done","title":"Child one","updated_at":"2026-05-04T09:30:00Z"},)"
      R"({"completed_at":null,"created_at":"2026-05-04T09:30:00Z","criteria":[{"met":null,"text":"later"}],)"
      R"("depends_on":[],"description":"","estimate_minutes":null,"goal_id":"g1","id":"c2","parent_id":"p",)"
      R"("position":3,"started_at":null,"status":"todo","title":"Child two","updated_at":"2026-05-04T09:30:00Z"},)"
      R"({"completed_at":null,"created_at":"2026-05-04T09:30:00Z","criteria":[],"depends_on":["c2"],)"
      R"("description":"","estimate_minutes":null,"goal_id":"g1","id":"t","parent_id":null,"position":4,)"
      R"("started_at":null,"status":"todo","title":"Then","updated_at":"2026-05-04T09:30:00Z"}]},)"
      R"({"goal":{"created_at":"2026-05-05T08:00:00.000001Z","description":"","id":"g2","languages":[],)"
      R"("planned_by":null,"repo":null,"status":"open","title":"Second",)"
      R"("updated_at":"2026-05-05T08:00:00.123456789Z"},"tasks":[]}]})";
  EXPECT_EQ(call("goals").dump(), want);
}

TEST_F(GoalOps, TodayAnswerGolden) {
  fixture();
  // p has subtasks, c1 is done, t waits for c2: only c2 is offered, with its parent's title.
  const std::string want =
      R"({"tasks":[{"completed_at":null,"created_at":"2026-05-04T09:30:00Z","criteria":[{"met":null,"text":"later"}],)"
      R"("depends_on":[],"description":"","estimate_minutes":null,"goal_id":"g1","goal_title":"Ship blog","id":"c2",)"
      R"("parent_id":"p","parent_title":"Parent","position":3,"started_at":null,"status":"todo","title":"Child two",)"
      R"("updated_at":"2026-05-04T09:30:00Z"}]})";
  EXPECT_EQ(call("today").dump(), want);
  // Cancelling c2 takes it off the list and also settles the dependency of t, so t takes its
  // place. The parent p stays out, because it still has subtasks even though both are now
  // finished.
  sql("UPDATE tasks SET status = 'cancelled' WHERE id = 'c2'");
  json tasks = call("today")["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], "t");
  EXPECT_EQ(tasks[0]["parent_title"], nullptr);
}

TEST_F(GoalOps, GoalsFlags) {
  fixture();
  sql("UPDATE goals SET status = 'done' WHERE id = 'g1'");
  // With this row the store holds one archived, one done and one open goal, so each flag has a
  // goal of its own to reveal.
  sql("INSERT INTO goals (id, title, status, created_at, updated_at) VALUES "
      "('g0', 'Old', 'archived', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
  auto ids = [&](const json& args) {
    std::vector<std::string> out;
    // The answer needs a name of its own: looping straight over `call(...)["goals"]` would refer
    // into a temporary that may be gone before the first pass.
    const json answer = call("goals", args);
    for (const json& e : answer["goals"]) out.push_back(e["goal"]["id"]);
    return out;
  };
  EXPECT_EQ(ids(json::object()), std::vector<std::string>{"g2"});
  EXPECT_EQ(ids({{"include_done", true}}), (std::vector<std::string>{"g1", "g2"}));
  // The flags have to be real booleans; "yes" and 1 leave them off, and the listing is the default
  // one.
  EXPECT_EQ(ids({{"include_done", "yes"}, {"include_archived", 1}}), std::vector<std::string>{"g2"});
  // g0 is listed first although it was inserted last, so the listing does not follow the order of
  // insertion.
  EXPECT_EQ(ids({{"include_done", true}, {"include_archived", true}}), (std::vector<std::string>{"g0", "g1", "g2"}));
}

// Selection cases over one goal's tasks, each built from a small table of rows.
TEST_F(GoalOps, NextTaskSelection) {
  // One task of a case. An empty `parent` is stored as NULL, and `deps` holds at most one task id,
  // since it is inserted as a single dependency row.
  struct Row {
    std::string id, parent, status, deps;
    std::string goal = "g";  // "h" is a second goal, listed after g
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<std::string> want;
    uint64_t count = 20;
  };
  // A dependency is settled once it is done or cancelled. In "child of waiting parent held", p
  // waits for the unfinished d, so its child c is held as well and d alone is offered. When d
  // belongs to goal h instead, the dependency no longer counts: c is offered, followed by d. A
  // blocked parent likewise holds its child back, while a done parent does not.
  const std::vector<Case> cases = {
      {"blocked done cancelled never offered", {{"a", "", "blocked", ""}, {"b", "", "done", ""}, {"c", "", "cancelled", ""}}, {}},
      {"dependency open holds back", {{"a", "", "in_progress", ""}, {"b", "", "todo", "a"}}, {"a"}},
      {"settled dependency lets through", {{"a", "", "cancelled", ""}, {"b", "", "todo", "a"}}, {"b"}},
      {"parent never offered", {{"p", "", "todo", ""}, {"c", "p", "done", ""}}, {}},
      {"child of done parent offered", {{"p", "", "done", ""}, {"c", "p", "todo", ""}}, {"c"}},
      {"child of blocked parent held", {{"p", "", "blocked", ""}, {"c", "p", "todo", ""}}, {}},
      {"child of waiting parent held", {{"d", "", "todo", ""}, {"p", "", "todo", "d"}, {"c", "p", "todo", ""}}, {"d"}},
      {"in progress first", {{"a", "", "todo", ""}, {"b", "", "in_progress", ""}, {"c", "", "todo", ""}}, {"b", "a", "c"}},
      {"count cuts after in progress", {{"a", "", "todo", ""}, {"b", "", "in_progress", ""}, {"c", "", "todo", ""}}, {"b", "a"}, 2},
      {"count of none", {{"a", "", "todo", ""}}, {}, 0},
      {"in progress of the later goal first", {{"a", "", "todo", ""}, {"b", "", "in_progress", "", "h"}}, {"b", "a"}},
      {"dependency in another goal ignored", {{"x", "", "todo", "", "h"}, {"a", "", "todo", "x"}}, {"a", "x"}},
      {"blocked parent in another goal ignored", {{"p", "", "blocked", "", "h"}, {"c", "p", "todo", ""}}, {"c"}},
      {"child in another goal makes no parent", {{"p", "", "todo", ""}, {"c", "p", "todo", "", "h"}}, {"p", "c"}},
      {"parent's dependency in another goal ignored",
       {{"d", "", "todo", "", "h"}, {"p", "", "todo", "d"}, {"c", "p", "todo", ""}}, {"c", "d"}},
      {"same position in the order rows were made", {{"b", "", "todo", ""}, {"a", "", "todo", ""}}, {"b", "a"}},
  };
  for (const Case& c : cases) {
    // The cases reuse ids such as `a` and `p`, so this relies on tasks and dependencies
    // disappearing together with their goals.
    sql("DELETE FROM goals");
    sql("INSERT INTO goals (id, title, status, created_at, updated_at) VALUES "
        "('g', 'G', 'planned', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00'), "
        "('h', 'H', 'planned', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
    int pos = 0;
    // The case's name switches this on, so renaming that case would give its rows positions 1 and
    // 2. With both at position 1, the expected b before a shows that creation order breaks the
    // tie, not the id.
    const bool same_position = c.name.starts_with("same position");
    for (const Row& r : c.rows)
      sql("INSERT INTO tasks (id, goal_id, parent_id, title, status, position, created_at, updated_at) VALUES ('" +
          r.id + "', '" + r.goal + "', " + (r.parent.empty() ? "NULL" : "'" + r.parent + "'") + ", 'T', '" +
          r.status + "', " + std::to_string(same_position ? 1 : ++pos) +
          ", '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
    // Dependencies go in after all the rows, so a row may depend on one that stands later in its
    // table.
    for (const Row& r : c.rows)
      if (!r.deps.empty()) sql("INSERT INTO task_deps (task_id, depends_on) VALUES ('" + r.id + "', '" + r.deps + "')");
    std::vector<std::string> got;
    // Without a goal id the selection runs over both goals, which the cases with rows in `h` need.
    for (const store::Task& t : next_tasks(store_, std::nullopt, c.count)) got.push_back(t.id);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The listing written straight as text is the text of its value, whatever the store holds:
// texts that are not UTF-8, texts over their limits, empty and missing members.
TEST_F(GoalOps, GoalsTextIsTheTextOfTheirValue) {
  fixture();
  const std::string long_title(3000, 'x');
  // The casts store raw bytes as text: 61 FF 62 has an invalid byte between two letters, and E2 82
  // is a three-byte character cut short. The languages 'c++,' end in a comma, which leaves an
  // empty last piece for both forms to treat alike.
  sql("INSERT INTO goals (id, title, description, status, created_at, updated_at, languages) VALUES "
      "('g3', CAST(X'61FF62' AS TEXT), CAST(X'E282' AS TEXT), 'done', '2026-05-06 08:00:00+00:00', "
      "'2026-05-06 08:00:00+00:00', 'c++,')");
  // Besides the long title and a four-byte character missing its last byte, the row has a negative
  // position and a negative estimate, so the number writing is compared on minus signs too.
  sql("INSERT INTO tasks (id, goal_id, title, description, status, position, estimate_minutes, created_at, "
      "updated_at) VALUES ('x', 'g3', '" + long_title + "', CAST(X'F09F98' AS TEXT), 'todo', -3, -1, "
      "'2026-05-06 08:00:00+00:00', '2026-05-06 08:00:00+00:00')");
  // C0 AF is an overlong encoding, which UTF-8 forbids although its bytes have the shape of a
  // two-byte character.
  sql("INSERT INTO criteria (task_id, position, text, met) VALUES ('x', 0, CAST(X'C0AF' AS TEXT), 1)");
  // The dependency crosses goals: x belongs to g3 and t to g1.
  sql("INSERT INTO task_deps (task_id, depends_on) VALUES ('x', 't')");
  // g3 is done, so it is `include_done` that brings its odd rows into the comparison. The expected
  // text comes from `dump_json`, since the library's own `dump()` throws by default on text that
  // is not UTF-8.
  for (const json& args : {json::object(), json{{"include_done", true}}, json{{"include_archived", true}}})
    EXPECT_EQ(call_api_text(store_, llm(), "goals", args), dump_json(call("goals", args))) << args;

  // The today listing too, with goal and parent titles that are not UTF-8 or over their limits.
  sql("UPDATE goals SET title = CAST(X'61FF62' AS TEXT) WHERE id = 'g2'");
  // q is the parent of r, so its title, both too long and ending in an invalid byte, appears as
  // the `parent_title` of r. The quotes and the line break in the description of r need escaping.
  sql("INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, created_at, updated_at) "
      "VALUES ('q', 'g2', NULL, '" + long_title + "' || CAST(X'FF' AS TEXT), '', 'todo', 1, "
      "'2026-05-06 08:00:00+00:00', '2026-05-06 08:00:00+00:00'), "
      "('r', 'g2', 'q', CAST(X'E282' AS TEXT), 'a \"quoted\" line\n', 'in_progress', 2, "
      "'2026-05-06 08:00:00+00:00', '2026-05-06 08:00:00+00:00')");
  // r is in progress and comes first, so a count of 1 still covers the odd titles; a count of 0
  // compares the empty listing.
  for (const json& args : {json::object(), json{{"count", 1}}, json{{"count", 0}}})
    EXPECT_EQ(call_api_text(store_, llm(), "today", args), dump_json(call("today", args))) << args;
  // Operations without a text form of their own answer their value's text.
  EXPECT_EQ(call_api_text(store_, llm(), "status", json::object()), dump_json(call("status")));
}

TEST_F(GoalOps, InProgressOfANewerGoalComesFirst) {
  store::Goal older = store_.add_goal("Older", "", {});
  store::Goal newer = store_.add_goal("Newer", "", {});
  json a = call("add_task", {{"goal_id", older.id}, {"title", "a"}})["task"];
  json b = call("add_task", {{"goal_id", newer.id}, {"title", "b"}})["task"];
  json c = call("add_task", {{"goal_id", newer.id}, {"title", "c"}})["task"];
  // c starts out last, as the second task of the newer goal. Being in progress moves it ahead of
  // the older goal's a, and the rest keep their order: c, a, b.
  call("set_status", {{"status", "in_progress"}, {"task_id", c["id"]}});
  std::vector<std::string> got;
  const json answer = call("today");
  for (const json& t : answer["tasks"]) got.push_back(t["title"]);
  EXPECT_EQ(got, (std::vector<std::string>{"c", "a", "b"}));
  // A named goal is used whatever its status.
  store_.set_goal_status(older.id, store::GoalStatus::archived);
  // Given by id, the archived goal still offers its task a. The listing over all goals then drops
  // it, which leaves b and c.
  EXPECT_EQ(next_tasks(store_, older.id, 5).size(), 1u);
  EXPECT_EQ(call("today")["tasks"].size(), 2u);
}

TEST_F(GoalOps, AddGoalSplitsTheText) {
  // The title is the first line and the description the rest, each trimmed at its ends. Line
  // breaks inside the description stay, as the last row shows.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"  Ship it  ", "Ship it", ""},
      {"Ship it\r\n   second line   ", "Ship it", "second line"},
      {"Title\nline one\nline two\n", "Title", "line one\nline two"},
  };
  for (const auto& [text, title, description] : cases) {
    json goal = call("add_goal", {{"text", text}})["goal"];
    EXPECT_EQ(goal["title"], title);
    EXPECT_EQ(goal["description"], description);
    EXPECT_EQ(goal["status"], "open");
    EXPECT_EQ(goal["languages"], json::array());
    EXPECT_EQ(goal["repo"], nullptr);
  }
  // Text after an empty first line is still an argument, so the complaint is about the title. Text
  // that is blank throughout counts as no argument at all.
  EXPECT_EQ(error("add_goal", {{"text", "\n  second"}}), "goal title is empty");
  EXPECT_EQ(error("add_goal", {{"text", " \n "}}), "missing argument \"text\"");
}

TEST_F(GoalOps, AddTaskCriteriaTitleAndGoalStatus) {
  store::Goal g = store_.add_goal("G", "", {});
  // The goal is marked done first, to show that adding a task puts it back to planned.
  store_.set_goal_status(g.id, store::GoalStatus::done);
  // Criteria are trimmed, and the empty text and the number are dropped without an error, so four
  // entries become two.
  json task = call("add_task", {{"goal_id", g.id},
                                {"title", "  Write it  "},
                                {"criteria", {"  first  ", "", 3, "second"}},
                                {"description", "  why  "}})["task"];
  EXPECT_EQ(task["title"], "Write it");
  EXPECT_EQ(task["description"], "why");
  EXPECT_EQ(task["criteria"], json::parse(R"([{"met":null,"text":"first"},{"met":null,"text":"second"}])"));
  EXPECT_EQ(task["status"], "todo");
  EXPECT_EQ(store_.goal(g.id).status, store::GoalStatus::planned);
  // Optional arguments of the wrong kind count as absent: a single text is not taken for a list of
  // criteria, nor 4 for a description. The title is required and has no such fallback.
  json second = call("add_task", {{"goal_id", g.id}, {"title", "x"}, {"criteria", "single"}, {"description", 4}})["task"];
  EXPECT_EQ(second["criteria"], json::array());
  EXPECT_EQ(second["description"], "");
  EXPECT_EQ(second["position"].get<int64_t>(), task["position"].get<int64_t>() + 1);
  // The goal id is not trimmed, so the leading space makes the call fail. The count of 2 below
  // shows that the failed call added no task.
  EXPECT_NE(error("add_task", {{"goal_id", " " + g.id}, {"title", "x"}}), "<no error>");
  EXPECT_EQ(store_.goal_tasks(g.id).size(), 2u);
  EXPECT_EQ(error("add_task", {{"goal_id", g.id}, {"title", "  "}}), "missing argument \"title\"");
}

TEST_F(GoalOps, StatusUpdateHistoryAndGoalStatus) {
  store::Goal g = store_.add_goal("G", "", {});
  const std::string id = call("add_task", {{"goal_id", g.id}, {"title", "T"}, {"description", "d"}})["task"]["id"];

  json first = call("set_status", {{"status", "in_progress"}, {"task_id", id}})["task"];
  ASSERT_TRUE(first["started_at"].is_string());
  // Setting the same status again must keep the first start time and not restart the clock.
  json again = call("set_status", {{"status", "in_progress"}, {"task_id", id}})["task"];
  EXPECT_EQ(again["started_at"], first["started_at"]);

  json same = call("update_task", {{"task_id", id}})["task"];
  EXPECT_EQ(same["title"], "T");
  EXPECT_EQ(same["description"], "d");
  // An absent member leaves its field alone, as the call before shows, while an empty `context`
  // clears the description. The title can't be cleared this way; an empty one is refused.
  json cleared = call("update_task", {{"task_id", id}, {"title", " New "}, {"context", ""}})["task"];
  EXPECT_EQ(cleared["title"], "New");
  EXPECT_EQ(cleared["description"], "");
  EXPECT_EQ(error("update_task", {{"task_id", id}, {"title", ""}}), "a task needs a title");

  // History for an unknown id is an empty list, not an error, unlike `set_status`, which looks the
  // task up.
  EXPECT_EQ(call("task_history", {{"task_id", "unknown"}}), json({{"attempts", json::array()}}));
  // The notes are stored trimmed, and the history lists the attempts oldest first, so the fail is
  // expected at index 0.
  store_.record_attempt(id, store::Outcome::fail, " first ");
  store_.record_attempt(id, store::Outcome::pass, "");
  json attempts = call("task_history", {{"task_id", id}})["attempts"];
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]["outcome"], "fail");
  EXPECT_EQ(attempts[0]["notes"], "first");
  EXPECT_EQ(attempts[1]["notes"], "");
  std::vector<std::string> keys;
  for (auto it = attempts[0].begin(); it != attempts[0].end(); ++it) keys.push_back(it.key());
  // The full key list is fixed, so any further member added to an attempt's answer would fail
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "notes", "outcome", "task_id"}));

  json reopened = call("set_status", {{"status", "todo"}, {"task_id", id}})["task"];
  EXPECT_EQ(reopened["completed_at"], nullptr);

  json goal = call("set_goal_status", {{"goal_id", g.id}, {"status", "done"}})["goal"];
  EXPECT_EQ(goal["status"], "done");
  EXPECT_EQ(store_.task(id).status, store::TaskStatus::todo);
  EXPECT_EQ(error("set_goal_status", {{"goal_id", g.id}, {"status", "Open"}}), "invalid GoalStatus: Open");
  EXPECT_EQ(error("set_goal_status", {{"status", "open"}}), "missing argument \"goal_id\"");
  EXPECT_EQ(error("set_goal_status", {{"goal_id", "nope"}, {"status", "open"}}).rfind("no goal with id", 0), 0u);
}

TEST_F(GoalOps, StatusCountsPendingPatternsAndClaude) {
  // One pending and one approved pattern, so a count of 1 shows that approved ones are left out.
  sql("INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, created_at, "
      "updated_at) VALUES ('p1', 't', 'g', 'global', 0.5, 'pending', 'learned', '2026-01-01 00:00:00+00:00', "
      "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00'), ('p2', 't2', 'g', 'global', 0.5, 'approved', "
      "'learned', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
  // The two calls differ in the second argument of `llm`, and `claude` in the answer follows it
  // while the pattern count stays the same.
  EXPECT_EQ(call_api(store_, llm(true, true), "status", nullptr), json({{"claude", true}, {"pending_patterns", 1}}));
  EXPECT_EQ(call_api(store_, llm(true, false), "status", {}), json({{"claude", false}, {"pending_patterns", 1}}));
}

}  // namespace
}  // namespace qb::core::api
