// Which tasks `qb next` and `qb done` offer: the selection they use, over a real task store.
#include <gtest/gtest.h>

#include "core/api/next_tasks.hpp"
#include "testing/testing.hpp"

namespace qb::cli::commands {
namespace {

core::store::NewTask task(const std::string& key, std::vector<std::string> deps = {}, std::optional<std::string> parent = {}) {
  core::store::NewTask t;
  t.key = key;
  t.title = key;
  t.parent_key = std::move(parent);
  t.depends_on = std::move(deps);
  t.criteria = {"done"};
  return t;
}

TEST(CommandsNext, SelectionRules) {
  qb::testing::TempDir dir;
  core::store::Store store = core::store::Store::open(dir / "quillbarrow.db");
  core::store::Goal first = store.add_goal("first", "", {});
  core::store::Goal second = store.add_goal("second", "", {});
  // first: a -> b; parent p (after a) with child c; blocked parent q with child d; cancelled e.
  auto one = store.insert_plan(first.id, {task("a"), task("b", {"a"}), task("p", {"a"}), task("c", {}, "p"),
                                          task("q"), task("d", {}, "q"), task("e")});
  auto two = store.insert_plan(second.id, {task("x"), task("y")});
  auto id = [](const std::vector<core::store::Task>& ts, const std::string& title) {
    for (const auto& t : ts)
      if (t.title == title) return t.id;
    return std::string("?");
  };
  store.set_task_status(id(one, "q"), core::store::TaskStatus::blocked);
  store.set_task_status(id(one, "e"), core::store::TaskStatus::cancelled);
  store.set_task_status(id(two, "y"), core::store::TaskStatus::in_progress);

  auto titles = [&](const std::optional<std::string>& goal, uint64_t count) {
    std::vector<std::string> out;
    for (const auto& t : core::api::next_tasks(store, goal, count)) out.push_back(t.title);
    return out;
  };
  // The in-progress task of the later goal comes first; b and c wait for a; d's parent is blocked.
  EXPECT_EQ(titles(std::nullopt, 10), (std::vector<std::string>{"y", "a", "x"}));
  EXPECT_EQ(titles(std::nullopt, 1), (std::vector<std::string>{"y"}));
  EXPECT_EQ(titles(std::nullopt, 0), std::vector<std::string>{});
  EXPECT_EQ(titles(first.id, 10), (std::vector<std::string>{"a"}));

  store.record_attempt(id(one, "a"), core::store::Outcome::pass, "");
  EXPECT_EQ(titles(first.id, 10), (std::vector<std::string>{"b", "c"}));
  // A done goal is left out unless named.
  store.set_goal_status(second.id, core::store::GoalStatus::done);
  EXPECT_EQ(titles(std::nullopt, 10), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(titles(second.id, 10), (std::vector<std::string>{"y", "x"}));
}

}  // namespace
}  // namespace qb::cli::commands
