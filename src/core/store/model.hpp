// The records of the task store (goals, tasks, attempts, plan templates, patterns, work
// episodes, the LLM call log, sync peers, web test runs), their enumerations with the exact
// texts stored for them, and the JSON form of a plan template's task list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/enum_words.hpp"
#include "platform/time.hpp"

namespace qb::core::store {

// Each enumeration's table gives the exact text stored for each value ("in_progress",
// "web_test", ...); parse_word<T> refuses any other text with "invalid <Type>: <text>".
enum class GoalStatus { open, planned, done, archived };
constexpr auto enum_words(GoalStatus) {
  using enum GoalStatus;
  return word_table<GoalStatus>("GoalStatus", {{open, "open"}, {planned, "planned"}, {done, "done"}, {archived, "archived"}});
}

enum class TaskStatus { todo, in_progress, blocked, done, cancelled };
constexpr auto enum_words(TaskStatus) {
  using enum TaskStatus;
  return word_table<TaskStatus>("TaskStatus", {{todo, "todo"},
                                               {in_progress, "in_progress"},
                                               {blocked, "blocked"},
                                               {done, "done"},
                                               {cancelled, "cancelled"}});
}

// The result of one attempt at a task (also the command line's `--result`).
enum class Outcome { pass, fail };
constexpr auto enum_words(Outcome) {
  using enum Outcome;
  return word_table<Outcome>("Outcome", {{pass, "pass"}, {fail, "fail"}});
}

enum class PatternStatus { pending, approved, rejected };
constexpr auto enum_words(PatternStatus) {
  using enum PatternStatus;
  return word_table<PatternStatus>("PatternStatus", {{pending, "pending"}, {approved, "approved"}, {rejected, "rejected"}});
}

enum class Scope { global, repo, language, site };
constexpr auto enum_words(Scope) {
  using enum Scope;
  return word_table<Scope>("Scope", {{global, "global"}, {repo, "repo"}, {language, "language"}, {site, "site"}});
}

enum class Origin { learned, user };
constexpr auto enum_words(Origin) {
  using enum Origin;
  return word_table<Origin>("Origin", {{learned, "learned"}, {user, "user"}});
}

enum class EpisodeKind { task, replan, feedback, web_test };
constexpr auto enum_words(EpisodeKind) {
  using enum EpisodeKind;
  return word_table<EpisodeKind>("EpisodeKind",
                                 {{task, "task"}, {replan, "replan"}, {feedback, "feedback"}, {web_test, "web_test"}});
}

enum class EpisodeOutcome { pass, fail, corrected, up, down };
constexpr auto enum_words(EpisodeOutcome) {
  using enum EpisodeOutcome;
  return word_table<EpisodeOutcome>(
      "EpisodeOutcome", {{pass, "pass"}, {fail, "fail"}, {corrected, "corrected"}, {up, "up"}, {down, "down"}});
}

struct Goal {
  std::string id;
  std::string title;
  std::string description;
  GoalStatus status = GoalStatus::open;
  Time created_at;
  Time updated_at;
  std::optional<std::string> repo;
  std::vector<std::string> languages;
  std::optional<std::string> planned_by;
};

// What the caller knows of the place a goal is added in.
struct RepoContext {
  std::vector<std::string> languages;
  std::optional<std::string> repo;
};

struct Criterion {
  std::string text;
  std::optional<bool> met;  // none until judged
};

struct Task {
  std::string id;
  std::string goal_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  TaskStatus status = TaskStatus::todo;
  int64_t position = 0;
  std::optional<int64_t> estimate_minutes;
  std::vector<Criterion> criteria;
  std::vector<std::string> depends_on;
  Time created_at;
  Time updated_at;
  std::optional<Time> completed_at;
  std::optional<Time> started_at;
};

// A task of a plan, referring to the other tasks of the plan by key.
struct NewTask {
  std::string key;
  std::optional<std::string> parent_key;
  std::string title;
  std::string description;
  std::vector<std::string> depends_on;
  std::vector<std::string> criteria;
  std::optional<int64_t> estimate_minutes;

  bool operator==(const NewTask&) const = default;
};

// The compact JSON array of a template's task list, members in field order.
std::string tasks_to_json(const std::vector<NewTask>& tasks);
// Reads a task list written by tasks_to_json (members in any order, unknown members skipped,
// parent_key and estimate_minutes optional); throws on anything else, duplicate members included.
std::vector<NewTask> tasks_from_json(std::string_view text);

struct Attempt {
  std::string task_id;
  Outcome outcome = Outcome::pass;
  std::string notes;
  Time created_at;
};

struct AttemptResult {
  Task task;
  std::optional<std::string> closed_parent;
  int64_t attempts = 0;
  bool goal_done = false;
};

struct PlanTemplate {
  std::string id;
  std::string goal_text;
  std::string source_goal;
  std::vector<NewTask> tasks;
  int64_t uses = 0;
  int64_t successes = 0;
  int64_t failures = 0;
};

struct Pattern {
  std::string id;
  std::string trigger;
  std::string guidance;
  Scope scope = Scope::global;
  std::string scope_value;
  double confidence = 0;
  PatternStatus status = PatternStatus::pending;
  Origin origin = Origin::learned;
  std::vector<int64_t> source_episode_ids;
  int64_t uses = 0;
  std::optional<Time> last_used_at;
  Time created_at;
  Time updated_at;
};

// A pattern to store: its texts, scope and standing as given.
struct NewPattern {
  std::string trigger;
  std::string guidance;
  Scope scope = Scope::global;
  std::string scope_value;
  double confidence = 0;
  PatternStatus status = PatternStatus::pending;
  Origin origin = Origin::learned;
  std::vector<int64_t> source_episode_ids;
};

// A stored pattern found by its trigger vector, with that vector's cosine distance to the query.
struct NearPattern {
  Pattern pattern;
  double distance = 0;
};

// What the weekly decay reads of a pattern.
struct PatternAge {
  std::string id;
  double confidence = 0;
  std::optional<Time> last_used_at;
  Time last_decay_at;
};

// A finished piece of experience to store: a task attempt, a replaced plan, a rating or a web
// test run, with the text its vector is made from.
struct NewWorkEpisode {
  EpisodeKind kind = EpisodeKind::task;
  std::optional<std::string> goal_id;
  std::optional<std::string> task_id;
  EpisodeOutcome outcome = EpisodeOutcome::pass;
  std::string summary;
  nlohmann::json details = nlohmann::json::object();
  std::optional<int64_t> duration_secs;
  std::vector<std::string> patterns_used;
  std::string embed_text;
};

struct WorkEpisode {
  int64_t id = 0;
  EpisodeKind kind = EpisodeKind::task;
  std::optional<std::string> goal_id;
  std::optional<std::string> task_id;
  EpisodeOutcome outcome = EpisodeOutcome::pass;
  std::string summary;
  nlohmann::json details;  // null when the stored text is not JSON
  std::optional<int64_t> duration_secs;
  std::vector<std::string> patterns_used;
  std::optional<Time> reflected_at;  // none while waiting for review
  Time created_at;
};

struct LlmCallRecord {
  std::string purpose;
  std::string backend;
  std::string model;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  int64_t duration_ms = 0;
};

struct UsageRow {
  std::string purpose;
  std::string backend;
  int64_t calls = 0;
  int64_t ok = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

struct SyncPeer {
  std::string id;
  std::string addr;  // the peer's endpoint address as JSON text, kept as given
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
};

// A stored web test run as the store keeps it: the run's outcome and visual verdict are their
// JSON texts, read by the web test code.
struct TestRunRow {
  std::string id;
  std::string url;
  std::string verify;
  std::string name;
  std::string status;
  std::optional<std::string> side_path;
  std::optional<std::string> task_id;
  std::string outcome;
  std::optional<std::string> visual;
  std::optional<int64_t> episode_id;
  Time created_at;
};

}  // namespace qb::core::store
