// The goal and task operations: listings, adding goals and tasks, status and text changes.
// None of them asks a model.
#include <span>
#include <unordered_map>

#include "core/api/goal_ops.hpp"

#include "core/api/args.hpp"
#include "core/api/next_tasks.hpp"
#include "core/api/ops.hpp"
#include "core/store/record_json.hpp"
#include "core/store/shown_records.hpp"
#include "platform/error.hpp"

namespace qb::core::api {

json goals_json(store::Store& store, const std::vector<store::Goal>& goals) {
  json out = json::array();
  for (const store::Goal& g : goals) {
    // Kept in a named vector because the span handed to to_json views the elements without owning
    // them.
    std::vector<store::Task> tasks = store.goal_tasks(g.id);
    out.push_back({{"goal", to_json(g)}, {"tasks", to_json(std::span<const store::Task>(tasks))}});
  }
  return out;
}

namespace {

// The shown titles of goals and tasks, each read once however many tasks name it.
class Titles {
 public:
  explicit Titles(store::Store& store) : store_(store) {}
  const std::string& goal(const std::string& id) {
    // try_emplace adds an empty title only for a new id, so the store is read on the first request
    // alone. unordered_map elements don't move when the map grows, so a returned reference stays
    // good through later lookups, for as long as this object lives.
    auto [it, added] = goals_.try_emplace(id);
    if (added) it->second = store::shown(store_.goal(id)).title;
    return it->second;
  }
  const std::string& task(const std::string& id) {
    auto [it, added] = tasks_.try_emplace(id);
    if (added) {
      // Just the title is read, not the whole task; a blank Task carries it through store::shown,
      // the same step a goal's title takes.
      store::Task titled;
      titled.title = store_.task_title(id);
      it->second = store::shown(std::move(titled)).title;
    }
    return it->second;
  }

 private:
  store::Store& store_;
  std::unordered_map<std::string, std::string> goals_, tasks_;
};

json titled_task_json(Titles& titles, const store::Task& task) {
  json out = to_json(task);
  out["goal_title"] = titles.goal(task.goal_id);
  // The key is written for a task without a parent too, as null, so readers can rely on its
  // presence.
  out["parent_title"] = task.parent_id ? json(titles.task(*task.parent_id)) : json(nullptr);
  return out;
}

}  // namespace

void write_goals_json(JsonWriter& out, store::Store& store, const std::vector<store::Goal>& goals) {
  out.begin_array();
  for (const store::Goal& g : goals) {
    out.begin_object();
    out.key("goal");
    write_json(out, g);
    out.key("tasks");
    out.begin_array();
    // The loop keeps the returned vector alive to its end, so each task can be moved into the
    // writer instead of copied.
    for (store::Task& t : store.goal_tasks(g.id)) write_json(out, std::move(t));
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

// Takes the tasks by value because each one is moved from as it is written.
void write_tasks_with_titles_json(JsonWriter& out, store::Store& store, std::vector<store::Task> tasks) {
  Titles titles(store);
  out.begin_array();
  for (store::Task& t : tasks) {
    // Both titles are looked up before the move below, while the task's ids are still there to
    // read. They point into the Titles maps, so nothing is copied for TaskTitles.
    const std::string& goal = titles.goal(t.goal_id);
    const std::string* parent = t.parent_id ? &titles.task(*t.parent_id) : nullptr;
    write_json(out, std::move(t), store::TaskTitles{goal, parent});
  }
  out.end_array();
}

json task_with_titles_json(store::Store& store, const store::Task& task) {
  Titles titles(store);
  return titled_task_json(titles, task);
}

json tasks_with_titles_json(store::Store& store, const std::vector<store::Task>& tasks) {
  // One Titles serves the whole list: ten tasks of the same goal cost one goal read, not ten.
  Titles titles(store);
  json out = json::array();
  for (const store::Task& t : tasks) out.push_back(titled_task_json(titles, t));
  return out;
}

// For "Ship \n by Friday" the cut is at 5, giving "Ship" and "by Friday". Later line feeds stay in
// the description, and a text that starts with a line feed gives an empty title.
std::pair<std::string, std::string> split_goal_text(std::string_view text) {
  auto cut = text.find('\n');
  if (cut == std::string_view::npos) return {store::trim_white(text), ""};
  return {store::trim_white(text.substr(0, cut)), store::trim_white(text.substr(cut + 1))};
}

store::Task first_added_task(const std::vector<store::Task>& tasks) {
  if (tasks.empty()) fail("the task wasn't added");
  return tasks.front();
}

json today(store::Store& store, const json& args) {
  const uint64_t count = count_arg(args, "count");
  return {{"tasks", tasks_with_titles_json(store, next_tasks(store, std::nullopt, count))}};
}

// Must write the same keys and nesting as today, since callers treat the two as one value; a field
// added to one belongs in the other.
std::string today_text(store::Store& store, const json& args) {
  const uint64_t count = count_arg(args, "count");
  std::string out;
  JsonWriter writer(out, JsonLayout::compact);
  writer.begin_object();
  writer.key("tasks");
  write_tasks_with_titles_json(writer, store, next_tasks(store, std::nullopt, count));
  writer.end_object();
  return out;
}

namespace {

// Shared by goals and goals_text so that both read the flags alike and list the same goals.
std::vector<store::Goal> listed_goals(store::Store& store, const json& args) {
  const bool include_done = flag_arg(args, "include_done");
  const bool include_archived = flag_arg(args, "include_archived");
  return store.list_goals(include_done, include_archived);
}

}  // namespace

json goals(store::Store& store, const json& args) { return {{"goals", goals_json(store, listed_goals(store, args))}}; }

std::string goals_text(store::Store& store, const json& args) {
  const std::vector<store::Goal> goals = listed_goals(store, args);
  std::string out;
  JsonWriter writer(out, JsonLayout::compact);
  writer.begin_object();
  writer.key("goals");
  write_goals_json(writer, store, goals);
  writer.end_object();
  return out;
}

// Asks no model: "claude" tells whether that client is configured, and the patterns are fetched
// just to be counted.
json status(store::Store& store, const llm::Llm& llm, const json&) {
  const auto pending = store.list_patterns({store::PatternStatus::pending});
  return {{"claude", llm.claude.has_value()}, {"pending_patterns", pending.size()}};
}

json add_goal(store::Store& store, const json& args) {
  const std::string text = required_text_arg(args, "text");
  auto [title, description] = split_goal_text(text);
  return {{"goal", to_json(store.add_goal(title, description, store::RepoContext{}))}};
}

// Stores the task through insert_plan as a plan of one, so there is no separate insert path to
// keep in step.
json add_task(store::Store& store, const json& args) {
  const std::string goal_id = required_text_arg(args, "goal_id");
  const std::string title = required_text_arg(args, "title");
  store::NewTask task;
  task.key = "new";
  task.title = store::trim_white(title);
  task.criteria = text_list_arg(args, "criteria");
  // A missing description becomes empty text.
  task.description = store::trim_white(text_arg(args, "description").value_or(""));
  return {{"task", to_json(first_added_task(store.insert_plan(goal_id, {task})))}};
}

json set_status(store::Store& store, const json& args) {
  // The word is parsed before the store is touched, so an unknown status changes nothing.
  const store::TaskStatus status = parse_word<store::TaskStatus>(required_text_arg(args, "status"));
  const std::string task_id = required_text_arg(args, "task_id");
  return {{"task", to_json(store.set_task_status(task_id, status))}};
}

// An absent title or context goes to the store as an empty optional rather than as empty text,
// which keeps "not given" apart from a given value.
json update_task(store::Store& store, const json& args) {
  const std::optional<std::string> title = text_arg(args, "title");
  const std::optional<std::string> context = text_arg(args, "context");
  const std::string task_id = required_text_arg(args, "task_id");
  return {{"task", to_json(store.update_task(task_id, title, context))}};
}

json task_history(store::Store& store, const json& args) {
  const std::string task_id = required_text_arg(args, "task_id");
  const std::vector<store::Attempt> attempts = store.task_attempts(task_id);
  return {{"attempts", to_json(std::span<const store::Attempt>(attempts))}};
}

json set_goal_status(store::Store& store, const json& args) {
  const std::string goal_id = required_text_arg(args, "goal_id");
  const store::GoalStatus status = parse_word<store::GoalStatus>(required_text_arg(args, "status"));
  store.set_goal_status(goal_id, status);
  // Read again after the change, so the answer shows the goal as it is now stored.
  return {{"goal", to_json(store.goal(goal_id))}};
}

}  // namespace qb::core::api
