/*
 * Builds the JSON forms of stored records and reads arguments back from JSON. The single-record
 * overloads of to_json are the base: list_json maps them over spans, and the goal, title and plan
 * builders compose them, with extra store lookups where a record holds only an id. Enum values go
 * out through word and come in through parse_word. The file ends with small helpers for goal text,
 * added tasks and base64.
 */
#include "core/model_json.hpp"

#include <cmath>

#include "platform/error.hpp"

namespace qb::core {

namespace {

using nlohmann::json;

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_time(const std::optional<Time>& v) { return v ? json(json_time(*v)) : json(nullptr); }

// Starts from json::array(), so an empty span gives [] and not null.
template <typename T>
json list_json(std::span<const T> items) {
  json out = json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

std::string json_time(Time t) { return time_text(t, 'T', TimeDigits::shortest, "Z"); }

json to_json(const store::Goal& g) {
  return {
      {"id", g.id},
      {"title", g.title},
      {"description", g.description},
      {"status", word(g.status)},
      {"created_at", json_time(g.created_at)},
      {"updated_at", json_time(g.updated_at)},
      {"repo", opt_text(g.repo)},
      {"languages", g.languages},
      {"planned_by", opt_text(g.planned_by)},
  };
}

// met has three states: true, false, and null while no value is set.
json to_json(const store::Criterion& c) { return {{"text", c.text}, {"met", c.met ? json(*c.met) : json(nullptr)}}; }

json to_json(const store::Task& t) {
  return {
      {"id", t.id},
      {"goal_id", t.goal_id},
      {"parent_id", opt_text(t.parent_id)},
      {"title", t.title},
      {"description", t.description},
      {"status", word(t.status)},
      {"position", t.position},
      {"estimate_minutes", t.estimate_minutes ? json(*t.estimate_minutes) : json(nullptr)},
      {"criteria", to_json(std::span<const store::Criterion>(t.criteria))},
      {"depends_on", t.depends_on},
      {"created_at", json_time(t.created_at)},
      {"updated_at", json_time(t.updated_at)},
      {"completed_at", opt_time(t.completed_at)},
      {"started_at", opt_time(t.started_at)},
  };
}

json to_json(const store::Attempt& a) {
  return {{"task_id", a.task_id}, {"outcome", word(a.outcome)}, {"notes", a.notes},
          {"created_at", json_time(a.created_at)}};
}

// JSON has no NaN or infinity, so a confidence that is not finite is written as null.
json to_json(const store::Pattern& p) {
  return {
      {"id", p.id},
      {"trigger", p.trigger},
      {"guidance", p.guidance},
      {"scope", word(p.scope)},
      {"scope_value", p.scope_value},
      {"confidence", std::isfinite(p.confidence) ? json(p.confidence) : json(nullptr)},
      {"status", word(p.status)},
      {"origin", word(p.origin)},
      {"source_episode_ids", p.source_episode_ids},
      {"uses", p.uses},
      {"last_used_at", opt_time(p.last_used_at)},
      {"created_at", json_time(p.created_at)},
      {"updated_at", json_time(p.updated_at)},
  };
}

json to_json(std::span<const store::Task> tasks) { return list_json(tasks); }
json to_json(std::span<const store::Criterion> criteria) { return list_json(criteria); }
json to_json(std::span<const store::Attempt> attempts) { return list_json(attempts); }
json to_json(std::span<const store::Pattern> patterns) { return list_json(patterns); }

// Asks the store once per goal; a goal without tasks still appears, with an empty list.
json goals_json(store::Store& store, const std::vector<store::Goal>& goals) {
  json out = json::array();
  for (const store::Goal& g : goals) {
    std::vector<store::Task> tasks = store.goal_tasks(g.id);
    out.push_back({{"goal", to_json(g)}, {"tasks", to_json(std::span<const store::Task>(tasks))}});
  }
  return out;
}

// The task holds only ids, so its goal, and its parent if it has one, are loaded from the store
// for their titles.
json task_with_titles_json(store::Store& store, const store::Task& task) {
  store::Goal goal = store.goal(task.goal_id);
  std::optional<std::string> parent_title;
  if (task.parent_id) parent_title = store.task(*task.parent_id).title;
  json out = to_json(task);
  out["goal_title"] = goal.title;
  out["parent_title"] = opt_text(parent_title);
  return out;
}

json tasks_with_titles_json(store::Store& store, const std::vector<store::Task>& tasks) {
  json out = json::array();
  for (const store::Task& t : tasks) out.push_back(task_with_titles_json(store, t));
  return out;
}

json plan_result_json(const PlanResult& r) {
  return {
      {"backend", word(r.backend)},
      {"model", r.model},
      {"tasks", to_json(std::span<const store::Task>(r.tasks))},
      {"patterns_used", r.patterns_used},
      {"from_goal", opt_text(r.from_goal)},
  };
}

// A value of another type, such as "true" or 1, is refused like a missing one. Arguments that are
// not an object take the same path, because end() stands in for the failed lookup.
bool required_up(const json& args) {
  auto it = args.is_object() ? args.find("up") : args.end();
  if (it == args.end() || !it->is_boolean()) fail("missing argument \"up\"");
  return it->get<bool>();
}

std::vector<store::PatternStatus> read_statuses(const json& args) {
  auto it = args.is_object() ? args.find("statuses") : args.end();
  // An empty array does not get this default: it yields an empty list, and so does one holding
  // only non-strings.
  if (it == args.end() || !it->is_array()) return {store::PatternStatus::pending, store::PatternStatus::approved};
  std::vector<store::PatternStatus> out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(parse_word<store::PatternStatus>(v.get_ref<const std::string&>()));
  return out;
}

// Only the first line feed cuts: "Ship\nstep 1\nstep 2" gives "Ship" and "step 1\nstep 2". Without
// one, the whole text is the title and the description is empty.
std::pair<std::string, std::string> split_goal_text(std::string_view text) {
  auto cut = text.find('\n');
  if (cut == std::string_view::npos) return {store::trim_white(text), ""};
  return {store::trim_white(text.substr(0, cut)), store::trim_white(text.substr(cut + 1))};
}

store::Task first_added_task(const std::vector<store::Task>& tasks) {
  if (tasks.empty()) fail("the task wasn't added");
  return tasks.front();
}

// Standard base64 with padding: each 3 bytes become 4 characters of 6 bits, and a shorter rest is
// filled up with "=".
std::string base64_standard(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than 2 bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with four zero bits, so "M"
  // gives "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: 16 bits fill three characters, the last padded with two zero bits, so "Ma"
    // gives "TWE=".
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace qb::core
