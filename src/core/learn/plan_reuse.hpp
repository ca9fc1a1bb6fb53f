// Reusing the plan of an earlier, successfully finished goal for a goal whose text reads almost
// the same: the template lookup, the one-word substitution that fits its tasks to the new goal,
// and storing the result as the goal's plan (backend "cache", no model call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/learn/planner.hpp"

namespace qb::core::learn {

// The words of a goal text: cut at Unicode white space and at , . ; : ! ? ( ) " ' `; order and
// repeats kept.
std::vector<std::string> goal_words(std::string_view text);

// Every whole-word occurrence of `old_word` (not touching a letter, digit, "-" or "_") becomes
// `new_word`; case-sensitive, left to right, without overlap.
std::string replace_word(std::string_view text, std::string_view old_word, std::string_view new_word);

// The template's tasks with the one word in which the two goal texts differ substituted in
// titles, descriptions and criteria; an unchanged copy unless exactly one word differs each way.
std::vector<store::NewTask> adapt_template_tasks(const store::PlanTemplate& tmpl, std::string_view goal_text);

// Stores the best template's tasks (similarity at least 0.85) as the goal's plan; nothing when no
// template fits or the lookup fails. Store errors while storing end the call.
std::optional<PlanResult> plan_from_template(store::Store& store, const store::Goal& goal, std::string_view goal_text);

}  // namespace qb::core::learn
