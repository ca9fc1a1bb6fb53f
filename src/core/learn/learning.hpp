// The learning loop: every task attempt, rating and plan replacement moves the confidence of
// the patterns the planner used for the goal, becomes a work episode, ages the pattern store
// and, when the episode is worth it, has the reflector learn from it. Every caller (command
// line, core API, MCP, web tests) goes through these operations and prints the LearnReport.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/learn/pattern_upkeep.hpp"
#include "core/learn/planner.hpp"
#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::core::learn {

// What one learning step did.
struct LearnReport {
  std::vector<std::string> confirmed;  // patterns raised: the work went well
  std::vector<std::string> penalized;  // patterns lowered: it went badly
  std::vector<MergeOutcome> learned;   // the reflector's proposals as merged
  std::optional<std::string> reflect_error;  // the review failed (the step itself did not)
  int64_t episode_id = 0;
  uint64_t pruned = 0;  // patterns removed by this step's decay run
};

// A recorded attempt and what learning from it did.
struct LearnedAttempt {
  store::AttemptResult recorded;
  LearnReport report;
};

// Records a pass or fail of the task and learns from it in one write transaction: the attempt
// with the completion it drives (Store::record_attempt), the confidence of the patterns the
// planner used for the goal, and the task's work episode with its vector, so that an attempt is
// never kept without its episode. The vector (of the task title) is computed before anything is
// written. Fails as Store::record_attempt does, or with the embedder's error, writing nothing.
// The review is left to reflect_pending.
LearnedAttempt record_attempt(store::Store& store, std::string_view task_id, store::Outcome outcome,
                              std::string_view notes);
// record_attempt, then reflect_pending: with `reflect` a worthwhile episode is reviewed now; a
// failed review only sets reflect_error.
LearnedAttempt complete_attempt(store::Store& store, const llm::Llm& llm, std::string_view task_id, store::Outcome outcome,
                                std::string_view notes, bool reflect);

// Ages and prunes the pattern store, then reviews the report's episode (when worth it and
// `reflect` is set) or stamps it reviewed at once (when not worth it). Fills pruned, learned and
// reflect_error.
void reflect_pending(store::Store& store, const llm::Llm& llm, LearnReport& report, bool reflect);

// Durations in seconds of passed task episodes among the 20 nearest episode vectors, within
// cosine distance 0.4.
std::vector<int64_t> similar_task_durations(store::Store& store, std::span<const float> vector);
// The element at n/2 of the sorted list (the upper middle for an even count); none when empty.
std::optional<int64_t> median_duration(const std::vector<int64_t>& durations);
// The episode text of a task attempt that the reflector and the user read.
std::string task_episode_text(const store::Goal& goal, const store::Task& task, store::Outcome outcome, int64_t attempt_number,
                              std::string_view notes, std::optional<int64_t> duration_secs,
                              const std::vector<int64_t>& similar);

// A thumbs up or down on a task (id of a task) or on a goal's plan (id of a goal). The pattern
// changes, the plan call it may log and the episode are written in one transaction.
LearnReport record_feedback(store::Store& store, const llm::Llm& llm, std::string_view id, bool up, std::string_view notes,
                            bool reflect);

// Replans the goal's unfinished tasks and learns from the replacement: once the new plan is
// stored, the pattern changes, the logged plan call and the episode in one transaction.
std::pair<PlanResult, LearnReport> replace_plan_feedback(store::Store& store, const llm::Llm& llm, std::string_view goal_id,
                                                         std::string_view reason, bool reflect);

// Counts a user's override of a plan as a failed planning call of the backend that made it
// (nothing when the goal's planned_by is not recorded).
void record_plan_call(store::Store& store, const store::Goal& goal, std::string_view error);

}  // namespace qb::core::learn
