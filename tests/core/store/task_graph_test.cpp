// The task graph check of proposed plans: its faults, their order and its exact messages.
#include <gtest/gtest.h>

#include "core/store/task_graph.hpp"
#include "platform/error.hpp"

namespace qb::core::store {
namespace {

// Feeds small plans written as literals to check_task_graph and compares the message of the Error
// it throws, or "" when it throws none, with the expected text. check() turns the literal form
// into GraphTask entries and captures that outcome, and the table supplies the plans. Some plans
// hold several faults at once, so the rows pin which fault is reported first as well as its
// wording.
struct Planned {
  const char* key;
  const char* parent;  // nullptr: top level
  std::vector<std::string_view> deps;
};

struct PlanCase {
  const char* name;
  std::vector<Planned> plan;
  const char* error;  // "" for a sound graph
};

std::string check(const std::vector<Planned>& plan) {
  std::vector<GraphTask> tasks;
  // A null parent has to become nullopt here, since building a string_view from a null pointer is
  // undefined. The views point at string literals, so they stay valid for the whole call.
  for (const Planned& s : plan)
    tasks.push_back({s.key, s.parent ? std::optional<std::string_view>(s.parent) : std::nullopt, s.deps});
  try {
    check_task_graph(tasks);
  } catch (const Error& e) {
    // Only message() is compared, so a cause attached to the error would otherwise go unnoticed.
    EXPECT_TRUE(e.causes().empty());
    return e.message();
  }
  return "";
}

TEST(TaskGraph, Cases) {
  // A cycle message lists the tasks that can never start, sorted by key, and not just those on the
  // loop. In "cycle through an inherited wait", p waits for t, so s1 and s2 do too; t waits for
  // s1, which closes the loop, and s2 is listed because it is stuck behind t. The parent p itself
  // is not named.
  const PlanCase cases[] = {
      {"empty plan", {}, ""},
      {"duplicate keys before all else", {{"a", "x", {"zz"}}, {"a", nullptr, {}}}, "duplicate task keys"},
      {"own parent", {{"a", "a", {}}}, "task a is its own parent"},
      {"three levels", {{"a", nullptr, {}}, {"b", "a", {}}, {"c", "b", {}}},
       "task c is nested more than two levels deep"},
      {"parents of each other", {{"a", "b", {}}, {"b", "a", {}}}, "task a is nested more than two levels deep"},
      {"unknown parent", {{"b", "x", {}}}, "task b has unknown parent x"},
      {"self dependency", {{"a", nullptr, {"a"}}}, "task a depends on itself"},
      {"on own parent", {{"a", nullptr, {}}, {"b", "a", {"a"}}}, "task b depends on its own parent or subtask a"},
      {"on own subtask", {{"a", nullptr, {"b"}}, {"b", "a", {}}}, "task a depends on its own parent or subtask b"},
      {"unknown dependency", {{"a", nullptr, {"q"}}}, "task a depends on unknown task q"},
      {"sibling", {{"a", nullptr, {}}, {"b1", "a", {"b2"}}, {"b2", "a", {}}}, ""},
      {"subtask on other top level", {{"a", nullptr, {}}, {"b", "a", {"t"}}, {"t", nullptr, {}}}, ""},
      {"cycle with a waiter", {{"a", nullptr, {"b"}}, {"b", nullptr, {"a"}}, {"c", nullptr, {"a"}}},
       "dependency cycle involving a, b, c"},
      {"cycle through an inherited wait",
       {{"p", nullptr, {"t"}}, {"s1", "p", {}}, {"s2", "p", {}}, {"t", nullptr, {"s1"}}},
       "dependency cycle involving s1, s2, t"},
      {"subtasks inherit a sound wait", {{"p", nullptr, {"t"}}, {"s1", "p", {}}, {"s2", "p", {}}, {"t", nullptr, {}}},
       ""},
      {"waiting for a parent", {{"t", nullptr, {"p"}}, {"p", nullptr, {}}, {"s1", "p", {}}, {"s2", "p", {}}}, ""},
      {"waiting for a parent whose subtask waits back",
       {{"t", nullptr, {"p"}}, {"p", nullptr, {}}, {"s1", "p", {"t"}}, {"s2", "p", {}}},
       "dependency cycle involving s1, t"},
      {"dependency named twice", {{"a", nullptr, {"b", "b"}}, {"b", nullptr, {}}}, ""},
      {"parent fault before an earlier dependency fault",
       {{"a", nullptr, {"nope"}}, {"b", nullptr, {}}, {"c", "zz", {}}}, "task c has unknown parent zz"},
      {"keys differ by case", {{"a", nullptr, {"A"}}, {"A", nullptr, {}}}, ""},
      {"prefix sorts first", {{"ab", nullptr, {"a"}}, {"a", nullptr, {"ab"}}}, "dependency cycle involving a, ab"},
  };
  for (const PlanCase& c : cases) EXPECT_EQ(check(c.plan), c.error) << c.name;
}

}  // namespace
}  // namespace qb::core::store
