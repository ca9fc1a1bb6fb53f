/*
 * Plans a goal without the model when a stored template is close enough. plan_from_template finds
 * the template, has adapt_template_tasks swap the one word in which the two goal texts differ, and
 * inserts the tasks as the goal's plan. An empty result tells the caller that no template was
 * used.
 */
#include "core/learn/plan_reuse.hpp"

#include <algorithm>

#include "core/learn/text_util.hpp"
#include "core/store/shown_records.hpp"
#include "core/text_limits.hpp"

namespace qb::core::learn {

namespace {

// Hyphen and underscore are not cuts, so "re-run" stays one word, in line with joins_word, which
// refuses to replace a part of it.
bool is_word_cut(char32_t c) {
  static constexpr std::u32string_view kCuts = U",.;:!?()\"'`";
  return is_white_space(c) || kCuts.find(c) != std::u32string_view::npos;
}

bool joins_word(char32_t c) { return is_letter_or_digit(c) || c == U'-' || c == U'_'; }

// The code point that ends just before byte `at`, if any.
std::optional<char32_t> point_before(std::string_view text, size_t at) {
  if (at == 0) return std::nullopt;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For "é", bytes C3 A9, it
  // moves from A9 to C3, so the whole letter is judged and not half of it.
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto cps = code_points(text.substr(start, at - start));
  return cps.empty() ? std::nullopt : std::optional<char32_t>(cps.back().value);
}

std::optional<char32_t> point_at(std::string_view text, size_t at) {
  if (at >= text.size()) return std::nullopt;
  size_t len = 1;
  unsigned char lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: C3 means 2 bytes, E2 means 3. The std::min below keeps a
  // sequence cut off by the end of the text within bounds.
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  auto cps = code_points(text.substr(at, std::min(len, text.size() - at)));
  return cps.empty() ? std::nullopt : std::optional<char32_t>(cps.front().value);
}

}  // namespace

std::vector<std::string> goal_words(std::string_view text) { return split_at(text, is_word_cut); }

std::string replace_word(std::string_view text, std::string_view old_word, std::string_view new_word) {
  // An empty search word would be found at every position without moving `from` on, and the loop
  // would never end.
  if (old_word.empty()) return std::string(text);
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  while (true) {
    size_t at = text.find(old_word, from);
    if (at == std::string_view::npos) break;
    size_t end = at + old_word.size();
    auto before = point_before(text, at);
    auto after = point_at(text, end);
    // A hit counts only when neither neighbour continues the word. Replacing csv by json turns
    // "csv, csv-like" into "json, csv-like", because the hyphen joins. A skipped hit leaves
    // `copied` where it is, so its text is copied later.
    bool whole = !(before && joins_word(*before)) && !(after && joins_word(*after));
    if (whole) {
      out.append(text.substr(copied, at - copied));
      out.append(new_word);
      copied = end;
    }
    from = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<store::NewTask> adapt_template_tasks(const store::PlanTemplate& tmpl, std::string_view goal_text) {
  const auto old_words = goal_words(tmpl.goal_text);
  const auto new_words = goal_words(goal_text);
  auto missing_from = [](const std::vector<std::string>& words, const std::vector<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& w : words)
      if (std::find(other.begin(), other.end(), w) == other.end()) out.push_back(w);
    return out;
  };
  const auto only_old = missing_from(old_words, new_words);
  const auto only_new = missing_from(new_words, old_words);
  std::vector<store::NewTask> tasks = tmpl.tasks;
  // "Add csv export" against "Add json export" leaves csv and json, one each, and the swap is
  // made. With no difference, or with more than one word on either side, the pairing would be
  // unclear and the tasks are returned as stored. missing_from keeps repeats, so a differing word
  // listed twice counts as two.
  if (only_old.size() != 1 || only_new.size() != 1) return tasks;
  const std::string& from = only_old.front();
  const std::string& to = only_new.front();
  // Only the readable texts change; keys, parents and dependencies stay as they are, so the links
  // between tasks hold.
  for (store::NewTask& t : tasks) {
    t.title = replace_word(t.title, from, to);
    t.description = replace_word(t.description, from, to);
    for (std::string& c : t.criteria) c = replace_word(c, from, to);
  }
  return tasks;
}

std::optional<PlanResult> plan_from_template(store::Store& store, const store::Goal& goal, std::string_view goal_text) {
  std::optional<std::pair<store::PlanTemplate, float>> match;
  try {
    match = store.plan_templates(goal_text, goal.repo, 0.85f);
  } catch (const std::exception&) {
    return std::nullopt;  // no template then: the model plans the goal
  }
  if (!match) return std::nullopt;
  const store::PlanTemplate& tmpl = match->first;
  // Outside the try block on purpose: a failed lookup falls back to the model, but a failed insert
  // reaches the caller.
  std::vector<store::Task> created = store.insert_plan(goal.id, adapt_template_tasks(tmpl, goal_text));
  store.record_template_use(goal.id, tmpl.id);
  // Names the cache as the planner, so record_plan_call later books a rejected template plan
  // against the cache and not against a model.
  store.set_planned_by(goal.id, word(llm::Backend::cache));
  PlanResult result;
  result.tasks = std::move(created);
  result.backend = llm::Backend::cache;
  // The source goal only supplies a title for the result, so its absence must not fail a plan that
  // is already stored.
  try {
    result.from_goal = store::shown(store.goal(tmpl.source_goal)).title;
  } catch (const std::exception&) {
    result.from_goal = shown_text(kTitleLimit, tmpl.goal_text);  // the source goal is gone
  }
  result.similarity = match->second;
  return result;
}

}  // namespace qb::core::learn
