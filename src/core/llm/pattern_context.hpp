// What the planner and the reflector hand to the lookup of learned patterns for a goal: the
// goal's text, its languages and its repository.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/store/model.hpp"

namespace qb::core::llm {

struct PatternContext {
  std::string text;  // title, a line feed, description (the line feed stays when it is empty)
  std::vector<std::string> languages;
  std::optional<std::string> repo;

  // Copies what it needs of `goal`; never fails.
  static PatternContext for_goal(const store::Goal& goal);
};

}  // namespace qb::core::llm
