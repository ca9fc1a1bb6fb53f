/*
 * Turns the outcome of work into learning data. record_attempt, record_feedback and
 * replace_plan_feedback share one shape: the slow work (the embedding and, for a replacement, the
 * new plan) is done first, then a single write transaction moves the pattern confidences and adds
 * the episode. The new episode's id goes into the LearnReport, and reflect_pending reads the
 * episode back by that id, so it must run after the commit. Model calls thus stay outside the
 * write transaction, and a failed review cannot undo what was recorded.
 */
#include "core/learn/learning.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/embed/embedder.hpp"
#include "core/learn/reflect.hpp"
#include "core/store/record_json.hpp"
#include "core/text_limits.hpp"

namespace qb::core::learn {

namespace {

// The patterns a goal used, confirmed (+0.1) when it went well and penalized (-0.2) when not,
// in the report too. `used` as bump_patterns takes it.
void rate_patterns(store::Store& store, const std::vector<std::string>& ids, bool up, bool used, LearnReport& report) {
  store.bump_patterns(ids, up ? +0.1 : -0.2, used);
  (up ? report.confirmed : report.penalized) = ids;
}

}  // namespace

std::vector<int64_t> similar_task_durations(store::Store& store, std::span<const float> vector) {
  return store.passed_task_durations_near(vector, 20, 0.4);
}

// Sorts a copy, because record_attempt also stores the caller's list in the episode details in the
// order the store returned it. For 600, 60, 300, 120 the sorted list is 60, 120, 300, 600 and
// index 4 / 2 = 2 gives 300.
std::optional<int64_t> median_duration(const std::vector<int64_t>& durations) {
  if (durations.empty()) return std::nullopt;
  std::vector<int64_t> sorted = durations;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

// Optional parts leave no trace when absent: an empty description, blank notes or a missing
// duration add no line. The parts come in a fixed order, each closed by its own newline.
std::string task_episode_text(const store::Goal& goal, const store::Task& task, store::Outcome outcome, int64_t attempt_number,
                              std::string_view notes, std::optional<int64_t> duration_secs,
                              const std::vector<int64_t>& similar) {
  std::string out = fmt::format("Goal: {}\nTask: {}\n", goal.title, task.title);
  if (!task.description.empty()) out += fmt::format("Description: {}\n", task.description);
  for (const store::Criterion& c : task.criteria) out += fmt::format("Acceptance criterion: {}\n", c.text);
  out += fmt::format("Result: {} (attempt {})\n", word(outcome), attempt_number);
  const std::string trimmed = store::trim_white(notes);
  if (!trimmed.empty()) out += fmt::format("Notes: {}\n", trimmed);
  // The median appears only next to a duration, so a failed attempt, which record_attempt gives no
  // duration, shows neither. Minutes are cut by integer division: 125 seconds reads as 2 min and
  // 59 seconds as 0 min.
  if (duration_secs) {
    out += fmt::format("Took {} min", *duration_secs / 60);
    if (task.estimate_minutes) out += fmt::format(" (estimate {} min)", *task.estimate_minutes);
    if (auto median = median_duration(similar))
      out += fmt::format("; similar past tasks took a median of {} min", *median / 60);
    out += "\n";
  }
  return out;
}

// Needs report.episode_id to be set by a committed step. Upkeep runs on every call, even when
// `reflect` is false or the episode is not worth a review.
void reflect_pending(store::Store& store, const llm::Llm& llm, LearnReport& report, bool reflect) {
  // Runs after the step's own confidence changes, so an unapproved pattern that was just lowered
  // below 0.2 can be deleted in this same call and is counted in `pruned`.
  report.pruned = decay_and_prune(store, now()).pruned;
  const store::WorkEpisode episode = store.episode(report.episode_id);
  // Tested before `reflect`, so an episode not worth a review is stamped at once and never waits
  // in the queue, whatever the caller asked for.
  if (!worth_reflecting(episode)) {
    store.mark_episode_reflected(episode.id);
    return;
  }
  if (!reflect) return;  // stays in the review queue
  // Only the reflector's errors are turned into report text; errors from the upkeep or from
  // reading the episode above go on to the caller.
  try {
    report.learned = reflect_episode(store, llm, episode);
  } catch (const std::exception& e) {
    // The work itself is recorded; the episode waits for a later review.
    report.reflect_error = chain_text(e);
  }
}

LearnedAttempt record_attempt(store::Store& store, std::string_view task_id, store::Outcome outcome,
                              std::string_view notes) {
  // The vector is the model's work: it is done before the write lock is taken.
  const std::string embed_text = store.task(task_id).title;
  const std::vector<float> vector = embed::embed(embed_text);

  LearnedAttempt out;
  // Everything from here to the commit belongs together: the attempt, the confidence changes and
  // the episode. An exception on the way leaves before tx.commit().
  sqlite::Transaction tx = store.write_transaction();
  out.recorded = store.record_attempt(task_id, outcome, notes);
  const store::Task& task = out.recorded.task;
  const store::Goal goal = store.goal(task.goal_id);
  const std::vector<std::string> ids = store.goal_pattern_ids(goal.id);
  // The status the task ends up with decides, not the `outcome` argument. The pattern rating, the
  // duration and the episode's outcome all follow this flag, so they cannot disagree with each
  // other.
  const bool passed = task.status == store::TaskStatus::done;
  LearnReport& report = out.report;
  rate_patterns(store, ids, passed, true, report);
  std::optional<int64_t> duration;
  // Only a finished task with both times has a duration. The clamp below turns a negative span,
  // such as one from a clock set back between start and completion, into 0.
  if (passed && task.started_at && task.completed_at) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*task.completed_at - *task.started_at).count();
    duration = std::max<int64_t>(secs, 0);
  }
  const std::vector<store::Attempt> attempts = store.task_attempts(task.id);
  // Looked up before add_episode, so the attempt being recorded does not count among its own
  // similar tasks and cannot shift the median.
  const std::vector<int64_t> similar = similar_task_durations(store, vector);

  store::NewWorkEpisode episode;
  episode.kind = store::EpisodeKind::task;
  episode.goal_id = goal.id;
  episode.task_id = task.id;
  episode.outcome = passed ? store::EpisodeOutcome::pass : store::EpisodeOutcome::fail;
  episode.summary = task_episode_text(goal, task, passed ? store::Outcome::pass : store::Outcome::fail,
                                      out.recorded.attempts, notes, duration, similar);
  episode.details = {
      {"criteria", to_json(std::span<const store::Criterion>(task.criteria))},
      {"estimate_minutes", task.estimate_minutes ? nlohmann::json(*task.estimate_minutes) : nlohmann::json(nullptr)},
      {"attempts", to_json(std::span<const store::Attempt>(attempts))},
      {"similar_durations_secs", similar},
  };
  episode.duration_secs = duration;
  episode.patterns_used = ids;
  // Must be the same text that `vector` was computed from, since the two are stored as a pair by
  // add_episode.
  episode.embed_text = embed_text;
  report.episode_id = store.add_episode(episode, vector);
  tx.commit();
  return out;
}

// The review starts after record_attempt has returned and its transaction is committed, so a slow
// model call does not hold up other writers.
LearnedAttempt complete_attempt(store::Store& store, const llm::Llm& llm, std::string_view task_id, store::Outcome outcome,
                                std::string_view notes, bool reflect) {
  LearnedAttempt out = record_attempt(store, task_id, outcome, notes);
  reflect_pending(store, llm, out.report, reflect);
  return out;
}

// Writes a row with `ok` false, no model name and a duration of 0, because the row stands for the
// user's verdict and not for a request that was timed. The goal passed in must still carry the
// planned_by of the plan being judged.
void record_plan_call(store::Store& store, const store::Goal& goal, std::string_view error) {
  if (!goal.planned_by) return;
  store::LlmCallRecord row;
  row.purpose = std::string(word(llm::Purpose::plan));
  row.backend = *goal.planned_by;
  row.model = "";
  row.ok = false;
  row.error = std::string(error);
  row.duration_ms = 0;
  store.record_llm_call(row);
}

LearnReport record_feedback(store::Store& store, const llm::Llm& llm, std::string_view id, bool up, std::string_view notes,
                            bool reflect) {
  // Checked first, so that overlong notes fail before any lookup, embedding or write.
  check_text_length(kNotesLimit, notes);
  std::optional<store::Task> task;
  try {
    task = store.task(id);
  } catch (const std::exception&) {
    // Not a task: the rating is on the plan of the goal with this id.
  }
  // An id that belongs to neither a task nor a goal fails here, with the goal lookup's error,
  // since the failed task lookup was swallowed above.
  const store::Goal goal = store.goal(task ? std::string_view(task->goal_id) : id);
  const std::string target = task ? fmt::format("task \"{}\" (goal \"{}\")", task->title, goal.title)
                                  : fmt::format("the plan for goal \"{}\"", goal.title);
  std::string summary = fmt::format("The user rated {} {}.\n", target, up ? "thumbs up" : "thumbs down");
  const std::string comment = store::trim_white(notes);
  if (!comment.empty()) summary += fmt::format("User's comment: {}\n", comment);

  store::NewWorkEpisode episode;
  episode.kind = store::EpisodeKind::feedback;
  episode.goal_id = goal.id;
  if (task) episode.task_id = task->id;
  episode.outcome = up ? store::EpisodeOutcome::up : store::EpisodeOutcome::down;
  episode.summary = std::move(summary);
  // The details keep the notes exactly as given, while the summary shows them trimmed and leaves
  // blank ones out.
  episode.details = {{"notes", std::string(notes)}};
  episode.embed_text = task ? task->title : goal.title;
  const std::vector<float> vector = embed::embed(episode.embed_text);

  LearnReport report;
  sqlite::Transaction tx = store.write_transaction();
  const std::vector<std::string> ids = store.goal_pattern_ids(goal.id);
  // A rating passes false for `used` where record_attempt passes true: judging a plan is not
  // another use of its patterns.
  rate_patterns(store, ids, up, false, report);
  // Only a thumbs down on the plan itself counts against the backend; one on a single task lowers
  // the pattern confidences but logs no plan call.
  if (!up && !task) record_plan_call(store, goal, "plan rated down by the user");
  episode.patterns_used = ids;
  report.episode_id = store.add_episode(episode, vector);
  tx.commit();
  reflect_pending(store, llm, report, reflect);
  return report;
}

std::pair<PlanResult, LearnReport> replace_plan_feedback(store::Store& store, const llm::Llm& llm, std::string_view goal_id,
                                                         std::string_view reason, bool reflect) {
  check_text_length(kNotesLimit, reason);
  // The goal, its tasks and its pattern ids are read before plan_goal changes them. Read
  // afterwards, the penalty and the failed plan call could fall on the new plan instead of the one
  // the user turned down.
  const store::Goal goal = store.goal(goal_id);
  const std::vector<store::Task> old = store.goal_tasks(goal_id);
  const std::vector<std::string> ids = store.goal_pattern_ids(goal_id);
  // If planning throws, the function ends here with no penalty and no episode. Once it returns,
  // the new plan stands, even if a later step fails.
  PlanResult plan = plan_goal(store, llm, goal_id, true);

  std::vector<std::string> replaced;
  // Only tasks that were still open in the old plan are listed as replaced; those in any other
  // status are left out of the text and the details.
  for (const store::Task& t : old)
    if (t.status == store::TaskStatus::todo || t.status == store::TaskStatus::in_progress || t.status == store::TaskStatus::blocked)
      replaced.push_back(t.title);
  std::vector<std::string> fresh;
  for (const store::Task& t : plan.tasks) fresh.push_back(t.title);

  std::string summary = fmt::format("The user replaced the plan for goal \"{}\".\n", goal.title);
  const std::string why = store::trim_white(reason);
  if (!why.empty()) summary += fmt::format("User's reason: {}\n", why);
  // The first dash comes from the format and the others from the separator, so titles A and B
  // become "- A" and "- B" on two lines. An empty list leaves a single bare dash.
  summary += fmt::format("Replaced tasks:\n- {}\nNew tasks:\n- {}\n", fmt::join(replaced, "\n- "),
                         fmt::join(fresh, "\n- "));

  store::NewWorkEpisode episode;
  episode.kind = store::EpisodeKind::replan;
  episode.goal_id = goal.id;
  episode.outcome = store::EpisodeOutcome::corrected;
  episode.summary = std::move(summary);
  episode.details = {
      {"reason", std::string(reason)},
      {"replaced", replaced},
      {"new", fresh},
      {"old_planned_by", goal.planned_by ? nlohmann::json(*goal.planned_by) : nlohmann::json(nullptr)},
  };
  episode.patterns_used = ids;
  episode.embed_text = goal.title;
  const std::vector<float> vector = embed::embed(episode.embed_text);

  LearnReport report;
  sqlite::Transaction tx = store.write_transaction();
  // A replacement is always a mark against the old patterns, so the change is a fixed -0.2 and
  // `confirmed` stays empty.
  store.bump_patterns(ids, -0.2, false);
  report.penalized = ids;
  record_plan_call(store, goal, "plan replaced by the user");
  report.episode_id = store.add_episode(episode, vector);
  tx.commit();
  reflect_pending(store, llm, report, reflect);
  return {std::move(plan), std::move(report)};
}

}  // namespace qb::core::learn
