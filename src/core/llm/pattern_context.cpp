/*
 * Joins a goal's title and description with a line feed and copies its languages and repo.
 */
#include "core/llm/pattern_context.hpp"

namespace qb::core::llm {

PatternContext PatternContext::for_goal(const store::Goal& goal) {
  return PatternContext{goal.title + "\n" + goal.description, goal.languages, goal.repo};
}

}  // namespace qb::core::llm
