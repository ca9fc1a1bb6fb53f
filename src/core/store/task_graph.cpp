/*
 * Checks names and nesting first, then looks for cycles by working through the leaf tasks in
 * dependency order. The early passes build the key and children maps and reject bad references,
 * which lets the later steps look keys up without testing again. Each leaf then gets a count of
 * distinct prerequisites, and leaves whose count reaches zero are placed one by one. Leaves that
 * can never be placed reveal a cycle. The maps hold views and pointers into the input, which must
 * stay unchanged during the call.
 */
#include "core/store/task_graph.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.hpp"

namespace qb::core::store {

void check_task_graph(const std::vector<GraphTask>& tasks) {
  std::unordered_map<std::string_view, const GraphTask*> by_key;
  for (const GraphTask& t : tasks) by_key.emplace(t.key, &t);
  // emplace keeps the first entry of a key, so a repeated key leaves the map smaller than the
  // list.
  if (by_key.size() < tasks.size()) fail("duplicate task keys");

  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  for (const GraphTask& t : tasks) {
    if (!t.parent) continue;
    auto parent = by_key.find(*t.parent);
    if (parent == by_key.end()) fail("task {} has unknown parent {}", t.key, *t.parent);
    // Tested before the nesting rule, which a task that is its own parent would also break, with a
    // less exact message.
    if (*t.parent == t.key) fail("task {} is its own parent", t.key);
    if (parent->second->parent) fail("task {} is nested more than two levels deep", t.key);
    children[*t.parent].push_back(t.key);
  }

  for (const GraphTask& t : tasks) {
    for (std::string_view dep : t.depends_on) {
      auto d = by_key.find(dep);
      if (d == by_key.end()) fail("task {} depends on unknown task {}", t.key, dep);
      if (dep == t.key) fail("task {} depends on itself", t.key);
      if ((t.parent && *t.parent == dep) || (d->second->parent && *d->second->parent == t.key))
        fail("task {} depends on its own parent or subtask {}", t.key, dep);
    }
  }

  // Only leaf tasks are nodes: waiting for a parent means waiting for each of its subtasks,
  // and a subtask also waits for whatever its parent waits for.
  std::vector<std::string_view> leaves;
  std::unordered_map<std::string_view, size_t> waiting;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> dependents;
  for (const GraphTask& t : tasks) {
    if (children.count(t.key)) continue;
    leaves.push_back(t.key);
    waiting.emplace(t.key, 0);
  }
  for (std::string_view leaf : leaves) {
    const GraphTask& t = *by_key.at(leaf);
    std::vector<std::string_view> effective(t.depends_on.begin(), t.depends_on.end());
    if (t.parent) {
      const GraphTask& p = *by_key.at(*t.parent);
      effective.insert(effective.end(), p.depends_on.begin(), p.depends_on.end());
    }
    for (std::string_view dep : effective) {
      auto add = [&](std::string_view prerequisite) {
        // Counts a prerequisite once even when task and parent both name it; a second count would
        // never be taken off and would look like a cycle.
        if (dependents[prerequisite].insert(leaf).second) ++waiting[leaf];
      };
      auto kids = children.find(dep);
      if (kids == children.end()) {
        add(dep);
      } else {
        // With subtasks a and b under P, a task c that depends on P waits for two leaves. If a
        // also depends on c, neither of them is ever placed.
        for (std::string_view kid : kids->second) add(kid);
      }
    }
  }

  std::deque<std::string_view> queue;
  for (std::string_view leaf : leaves)
    if (waiting[leaf] == 0) queue.push_back(leaf);
  size_t placed = 0;
  while (!queue.empty()) {
    std::string_view key = queue.front();
    queue.pop_front();
    ++placed;
    auto it = dependents.find(key);
    if (it == dependents.end()) continue;
    for (std::string_view dependent : it->second)
      if (--waiting[dependent] == 0) queue.push_back(dependent);
  }
  if (placed == leaves.size()) return;

  std::vector<std::string_view> stuck;
  // Holds the leaves on a cycle and also those that merely wait behind one.
  for (std::string_view leaf : leaves)
    if (waiting[leaf] > 0) stuck.push_back(leaf);
  std::sort(stuck.begin(), stuck.end());
  std::string names;
  for (size_t i = 0; i < stuck.size(); ++i) {
    if (i) names += ", ";
    names += stuck[i];
  }
  fail("dependency cycle involving {}", names);
}

}  // namespace qb::core::store
