/*
 * Shortens copies only: each record comes in by value and goes back changed, so the caller's own
 * record keeps its full text.
 */
#include "core/store/shown_records.hpp"

#include "core/text_limits.hpp"

namespace qb::core::store {

namespace {

void cut_shown(std::string& text, const TextLimit& limit) {
  // size() counts bytes, never fewer than the characters of a UTF-8 text, so a text within the
  // limit in bytes is left untouched without counting.
  if (text.size() > limit.max_chars) text = shown_text(limit, text);
}

}  // namespace

Goal shown(Goal goal) {
  cut_shown(goal.title, kTitleLimit);
  cut_shown(goal.description, kDescriptionLimit);
  return goal;
}

Task shown(Task task) {
  cut_shown(task.title, kTitleLimit);
  cut_shown(task.description, kDescriptionLimit);
  for (Criterion& c : task.criteria) c = shown(std::move(c));
  return task;
}

Criterion shown(Criterion criterion) {
  cut_shown(criterion.text, kCriterionLimit);
  return criterion;
}

Attempt shown(Attempt attempt) {
  cut_shown(attempt.notes, kNotesLimit);
  return attempt;
}

Pattern shown(Pattern pattern) {
  cut_shown(pattern.trigger, kPatternTextLimit);
  cut_shown(pattern.guidance, kPatternTextLimit);
  return pattern;
}

}  // namespace qb::core::store
