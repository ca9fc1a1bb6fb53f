// Reading and checking a model's plan, the insertion order, and fitting a template's tasks to a
// new goal by one substituted word.
#include <gtest/gtest.h>

#include "core/learn/plan.hpp"
#include "core/learn/plan_reuse.hpp"
#include "core/learn_fixture.hpp"
#include "core/llm/reply.hpp"

namespace qb::core::learn_test {
namespace {

std::string read_error(const json& value) {
  try {
    learn::PlanOutput out = llm::decode_output<learn::PlanOutput>(value);
    learn::validate_plan(out);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

json with(json task, const std::string& field, json value) {
  task[field] = std::move(value);
  return task;
}

json without(json task, const std::string& field) {
  task.erase(field);
  return task;
}

// The positional form of a planned task: its seven values in field order.
json positional(const json& task) {
  return json::array({task["key"], task["title"], task["description"], task["parent"], task["depends_on"],
                      task["acceptance_criteria"], task["estimate_minutes"]});
}

TEST(PlanSchema, ReadingAndChecks) {
  std::vector<json> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(planned("t" + std::to_string(i)));
  std::vector<json> forty_one = forty;
  forty_one.push_back(planned("extra"));
  const json a = planned("a");
  json eight = positional(a);
  eight.push_back("extra");

  struct Case {
    json value;
    std::string want;  // "" = accepted; otherwise the whole message
  };
  const std::string mismatch = "output did not match schema: ";
  const std::vector<Case> cases = {
      {json::parse(plan_text(forty)), ""},
      {json{{"tasks", {with(a, "priority", "high")}}}, ""},  // unknown keys are skipped
      {json{{"tasks", {a}}, {"notes", 1}}, ""},
      {json::array({json::array({a})}), ""},  // positional forms
      {json{{"tasks", {positional(a)}}}, ""},
      // The reader's messages name no position: the answer was parsed before it was read.
      {json{{"plan", json::array()}}, mismatch + "missing field `tasks`"},
      {json{{"tasks", {without(a, "key")}}}, mismatch + "missing field `key`"},
      {json{{"tasks", {without(a, "estimate_minutes")}}}, mismatch + "missing field `estimate_minutes`"},
      {json{{"tasks", json::object()}}, mismatch + "invalid type: map, expected a sequence"},
      {json("plan"), mismatch + "invalid type: string \"plan\", expected struct PlanOutput"},
      {json::array(), mismatch + "invalid length 0, expected struct PlanOutput with 1 element"},
      {json::array({json::array({a}), "more"}), mismatch + "invalid length 2, expected fewer elements in array"},
      {json{{"tasks", {7}}}, mismatch + "invalid type: integer `7`, expected struct PlannedTask"},
      {json{{"tasks", {json::array({"a", "Do a", ""})}}},
       mismatch + "invalid length 3, expected struct PlannedTask with 7 elements"},
      {json{{"tasks", {eight}}}, mismatch + "invalid length 8, expected fewer elements in array"},
      {json{{"tasks", {with(a, "estimate_minutes", 30.5)}}},
       mismatch + "invalid type: floating point `30.5`, expected i64"},
      {json{{"tasks", {with(a, "estimate_minutes", 30.0)}}},
       mismatch + "invalid type: floating point `30.0`, expected i64"},
      {json{{"tasks", {with(a, "estimate_minutes", "30")}}}, mismatch + "invalid type: string \"30\", expected i64"},
      {json{{"tasks", {with(a, "estimate_minutes", 9223372036854775808u)}}},
       mismatch + "invalid value: integer `9223372036854775808`, expected i64"},
      {json{{"tasks", {with(a, "title", nullptr)}}}, mismatch + "invalid type: null, expected a string"},
      {json{{"tasks", {with(a, "depends_on", "b")}}}, mismatch + "invalid type: string \"b\", expected a sequence"},
      {json{{"tasks", {with(a, "acceptance_criteria", {"ok", 1})}}},
       mismatch + "invalid type: integer `1`, expected a string"},
      // The checks of a plan that was read.
      {json::parse(plan_text(forty_one)), "plan has 41 tasks (max 40)"},
      {json{{"tasks", json::array()}}, "plan has no tasks"},
      {json{{"tasks", {planned("   ")}}}, "task with empty key or title"},
      {json{{"tasks", {planned("a", "", {}, {"", "  "})}}}, "task a has no acceptance criteria"},
      // A parent needs no criteria of its own.
      {json{{"tasks", {planned("p", "", {}, {}), planned("c", "p")}}}, ""},
      // Parent key in another letter case: the parent has no subtasks, so it needs criteria...
      {json{{"tasks", {planned("p", "", {}, {}), planned("c", "P")}}}, "task p has no acceptance criteria"},
      // ...and with criteria the structure check refuses the unknown parent.
      {json{{"tasks", {planned("p"), planned("c", "P")}}}, "task c has unknown parent P"},
      {json{{"tasks", {planned("a"), planned("a")}}}, "duplicate task keys"},
      {json{{"tasks", {planned("p", "", {"c"}, {}), planned("c", "p")}}},
       "task p depends on its own parent or subtask c"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.value), c.want) << c.value.dump();
  // Read on its own, a plan's error is the reader's message alone.
  EXPECT_EQ(error_chain_of([] { learn::read_plan_output(json{{"tasks", {with(planned("a"), "parent", 1)}}}); }),
            "invalid type: integer `1`, expected a string");
}

TEST(PlanSchema, ConversionAndOrder) {
  learn::PlanOutput out = learn::read_plan_output(
      json{{"tasks", {planned("b1", "b"), planned(" a ", "", {}, {" x ", "", "y"}, -5), planned("b", "", {}, {}, 45),
                      planned("orphan", "nobody")}}});
  // Parents first, each followed by its subtasks; a task under no top-level task is left out.
  auto order = learn::collect_mapped(learn::task_nodes(out));
  EXPECT_EQ(order, (std::vector<size_t>{1, 2, 0}));
  store::NewTask a = new_task_from_planned(out.tasks[1]);
  EXPECT_EQ(a.key, " a ");  // keys are compared exactly as written
  EXPECT_EQ(a.criteria, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.estimate_minutes, std::nullopt);
  EXPECT_EQ(learn::new_task_from_planned(out.tasks[2]).estimate_minutes, 45);
  EXPECT_EQ(learn::new_task_from_planned(out.tasks[0]).parent_key, "b");
  // Keys of the written schema come out sorted.
  EXPECT_TRUE(learn::plan_schema().dump().starts_with(R"({"additionalProperties":false,"properties":{"tasks":)"));
}

TEST(PlanTemplates, WordsAndWholeWordReplacement) {
  EXPECT_EQ(learn::goal_words("Add dark-mode to the blog. (v2) \"now\""),
            (std::vector<std::string>{"Add", "dark-mode", "to", "the", "blog", "v2", "now"}));
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"Style the blog", "Style the shop"},
      {"blog blogs blog-post blog_engine Blog", "shop blogs blog-post blog_engine Blog"},
      {"blogblog", "blogblog"},
      {"(blog), blog.", "(shop), shop."},
      {"éblog blogé", "éblog blogé"},
  };
  for (const Case& c : cases) EXPECT_EQ(learn::replace_word(c.text, "blog", "shop"), c.want) << c.text;
}

TEST(PlanTemplates, AdaptsOnlyWhenOneWordDiffers) {
  store::PlanTemplate t;
  t.goal_text = "Add dark mode to the blog.";
  store::NewTask task;
  task.key = "k1";
  task.title = "Theme the blog";
  task.description = "blog colours";
  task.criteria = {"the blog is dark", "blogs untouched"};
  t.tasks = {task};
  auto adapted = learn::adapt_template_tasks(t, "Add dark mode to the shop.");
  EXPECT_EQ(adapted[0].title, "Theme the shop");
  EXPECT_EQ(adapted[0].description, "shop colours");
  EXPECT_EQ(adapted[0].criteria, (std::vector<std::string>{"the shop is dark", "blogs untouched"}));
  EXPECT_EQ(adapted[0].key, "k1");
  // Two differing words, an added word only, or the old word twice: unchanged copies.
  for (const char* text : {"Add light mode to the shop", "Add dark mode to the blog now"})
    EXPECT_EQ(learn::adapt_template_tasks(t, text), t.tasks) << text;
  t.goal_text = "blog about the blog";
  EXPECT_EQ(learn::adapt_template_tasks(t, "shop about the"), t.tasks);
}

}  // namespace
}  // namespace qb::core::learn_test
