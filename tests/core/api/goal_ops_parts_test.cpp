// The pieces of the goal operations and the API's argument readers, called directly.
#include <gtest/gtest.h>

#include "core/api/args.hpp"
#include "core/api/goal_ops.hpp"
#include "core/learn_fixture.hpp"

namespace qb::core::learn_test {
namespace {

using namespace qb::core::api;

// Feeds the JSON builders rows from a real store and the argument readers JSON literals, without
// passing through a command name; failures are compared as text through `error_chain_of`.
class GoalOpsParts : public LearnTest {};

TEST_F(GoalOpsParts, ListingsCarryWhatTasksBelongTo) {
  store::Goal goal = store_.add_goal("Ship", "", {});
  store::NewTask t;
  t.key = "a";
  t.title = "Write";
  store_.insert_plan(goal.id, {t});
  store::Task task = store_.goal_tasks(goal.id)[0];
  auto entries = goals_json(store_, {goal});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["tasks"].size(), 1u);
  json titled = task_with_titles_json(store_, task);
  EXPECT_EQ(titled["goal_title"], "Ship");
  EXPECT_TRUE(titled["parent_title"].is_null());
}

TEST_F(GoalOpsParts, Readers) {
  json args = {{"text", "   "}, {"padded", " word "}, {"up", "true"}, {"statuses", {"approved", 3}}};
  EXPECT_EQ(error_chain_of([&] { required_up(args); }), "missing argument \"up\"");
  // An entry that is not a string, here 3, is skipped, whereas an unknown string such as
  // "Approved" raises an error.
  EXPECT_EQ(read_statuses(args), std::vector<store::PatternStatus>{store::PatternStatus::approved});
  // A value that is not an array gives the default pair, pending and approved. An empty array is a
  // real choice and stays empty.
  EXPECT_EQ(read_statuses(json{{"statuses", "approved"}}),
            (std::vector<store::PatternStatus>{store::PatternStatus::pending, store::PatternStatus::approved}));
  EXPECT_TRUE(read_statuses(json{{"statuses", json::array()}}).empty());
  EXPECT_EQ(error_chain_of([&] { read_statuses(json{{"statuses", {"Approved"}}}); }), "invalid PatternStatus: Approved");
  // The carriage return before the line break must not stay in the title, nor the final line break
  // in the body.
  EXPECT_EQ(split_goal_text("Title\r\nbody line\n"), std::make_pair(std::string("Title"), std::string("body line")));
  EXPECT_EQ(split_goal_text(" one line "), std::make_pair(std::string("one line"), std::string()));
  // An empty list of added tasks has no first element to return, so it must end in this error.
  EXPECT_EQ(error_chain_of([&] { first_added_task({}); }), "the task wasn't added");
}

}  // namespace
}  // namespace qb::core::learn_test
