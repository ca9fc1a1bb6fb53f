// The dispatcher's rules: exact names, arguments that are not objects, the argument kinds and
// the order in which arguments are checked, and the quoting of names in messages.
#include "core/api/api_fixture.hpp"
#include "core/api/args.hpp"

namespace qb::core::api {
namespace {

// The tests reach the API either by command name, through the fixture's `call` and `error`, or by
// calling the helpers `quote_name` and `count_arg` directly. Inputs and expected results sit
// mainly in tables, and a mismatch prints the input that caused it. Error texts are compared
// literally or by their beginning, so rewording a message changes what passes here.
class Dispatch : public ApiTest {};

TEST(QuoteName, EscapesLikeTheMessagesNeed) {
  // The explicit length 3 keeps the zero byte inside the text; without it the string would end at
  // the first `z`. The bytes C2 85 encode the control character U+0085 and are escaped as one code
  // point, while printable characters beyond ASCII pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"goal_id", "\"goal_id\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(api::quote_name(in), want) << in;
}

TEST_F(Dispatch, UnknownNamesAreRefusedWithTheNameQuoted) {
  // Near misses of `today`, in capitals or with a leading space, show that a name is neither
  // trimmed nor case-folded before the lookup.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Today", "unknown command \"Today\""},
      {"", "unknown command \"\""},
      {"sync_status", "unknown command \"sync_status\""},
      {"teams_list", "unknown command \"teams_list\""},
      {" today", "unknown command \" today\""},
      {"to\"day", "unknown command \"to\\\"day\""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(error(name), want) << name;
}

TEST_F(Dispatch, ArgumentsThatAreNotAnObjectCountAsNone) {
  store::Goal open = store_.add_goal("Open one", "", {});
  store::Goal done = store_.add_goal("Done one", "", {});
  // One open and one done goal tell defaults from a broken read: without arguments `goals` has to
  // list the open one alone.
  store_.set_goal_status(done.id, store::GoalStatus::done);
  for (const json& args : {json::array({1, 2}), json("text"), json(nullptr), json(5)}) {
    EXPECT_EQ(call("today", args), json({{"tasks", json::array()}}));
    json goals = call("goals", args)["goals"];
    ASSERT_EQ(goals.size(), 1u);
    EXPECT_EQ(goals[0]["goal"]["id"], open.id);
    EXPECT_EQ(error("add_goal", args), "missing argument \"text\"");
  }
}

TEST_F(Dispatch, RequiredTextsAndTheOrderOfChecks) {
  store::Goal g = store_.add_goal("G", "", {});
  json task = call("add_task", {{"goal_id", g.id}, {"title", "T"}})["task"];
  const std::string id = task["id"];
  // The table fixes the order: status present, task id present, status valid, then the task
  // lookup. The last row pairs `done` with an unknown id and still gets the `complete_task`
  // message, so that refusal comes before the lookup. An id padded with spaces counts as present
  // but is looked up as given, so no task matches.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing argument \"status\""},  // both missing: the first in reading order
      {{{"status", "todo"}}, "missing argument \"task_id\""},
      {{{"status", "todo"}, {"task_id", 12}}, "missing argument \"task_id\""},
      {{{"status", "todo"}, {"task_id", "   "}}, "missing argument \"task_id\""},
      {{{"status", "todo"}, {"task_id", "\xe3\x80\x80"}}, "missing argument \"task_id\""},  // ideographic space
      {{{"status", "todo"}, {"task_id", " " + id + " "}}, "no task with id"},
      {{{"status", "Done"}, {"task_id", id}}, "invalid TaskStatus: Done"},
      {{{"status", "done"}, {"task_id", "nope"}}, "use complete_task to mark a task done"},
  };
  // `rfind(want, 0)` returns 0 exactly when the error begins with `want`, which leaves room for
  // details such as the id after it.
  for (const auto& [args, want] : cases) EXPECT_EQ(error("set_status", args).rfind(want, 0), 0u) << args.dump();
  // The text "true" is not taken for a boolean, so it is reported just like an absent `up`.
  EXPECT_EQ(error("feedback", {{"up", "true"}, {"id", id}}), "missing argument \"up\"");
  EXPECT_EQ(error("feedback", {{"id", id}}), "missing argument \"up\"");
  EXPECT_EQ(error("task_history", {{"task_id", id}, {"extra", {1, 2}}}), "<no error>");
}

TEST_F(Dispatch, CountsAreCappedAndFallBackToTwenty) {
  store::Goal g = store_.add_goal("Many", "", {});
  std::vector<store::NewTask> tasks;
  // 105 tasks are more than the cap of 100, so a count of 1000 that yields 100 shows the cap at
  // work and not a store that ran out.
  for (int i = 0; i < 105; ++i) {
    store::NewTask t;
    t.key = "k" + std::to_string(i);
    t.title = "task " + std::to_string(i);
    tasks.push_back(t);
  }
  store_.insert_plan(g.id, tasks);
  const std::vector<std::pair<json, size_t>> cases = {
      {json::object(), 20}, {{{"count", 1000}}, 100}, {{{"count", 0}}, 0},   {{{"count", 7}}, 7},
      {{{"count", -3}}, 20}, {{{"count", 2.5}}, 20},   {{{"count", "5"}}, 20}, {{{"count", nullptr}}, 20},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(call("today", args)["tasks"].size(), want) << args.dump();
  // This is the largest unsigned 64-bit number. Read as signed it would become -1 and fall back to
  // 20; it has to be capped at 100 instead.
  EXPECT_EQ(api::count_arg(json{{"count", 18446744073709551615ull}}, "count"), 100u);
}

}  // namespace
}  // namespace qb::core::api
