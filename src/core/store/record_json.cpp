#include "core/store/record_json.hpp"

#include <cmath>

#include "core/store/shown_records.hpp"

namespace qb::core::store {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <typename Json>
Json opt_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

template <typename T>
json list_json(std::span<const T> items) {
  json out = json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

template <typename Json>
Json criterion_form(const Criterion& c) {
  Json out = Json::object();
  out["text"] = c.text;
  out["met"] = c.met ? Json(*c.met) : Json(nullptr);
  return out;
}

// A task's members in declaration order (a sorted Json sorts them), times written by `time`, its
// texts as they are shown.
template <typename Json>
Json task_form(const Task& whole, std::string (*time)(Time)) {
  const Task t = shown(whole);
  auto opt_time = [&](const std::optional<Time>& v) { return v ? Json(time(*v)) : Json(nullptr); };
  Json criteria = Json::array();
  for (const Criterion& c : t.criteria) criteria.push_back(criterion_form<Json>(c));
  Json out = Json::object();
  out["id"] = t.id;
  out["goal_id"] = t.goal_id;
  out["parent_id"] = opt_text<Json>(t.parent_id);
  out["title"] = t.title;
  out["description"] = t.description;
  out["status"] = word(t.status);
  out["position"] = t.position;
  out["estimate_minutes"] = t.estimate_minutes ? Json(*t.estimate_minutes) : Json(nullptr);
  out["criteria"] = std::move(criteria);
  out["depends_on"] = t.depends_on;
  out["created_at"] = time(t.created_at);
  out["updated_at"] = time(t.updated_at);
  out["completed_at"] = opt_time(t.completed_at);
  out["started_at"] = opt_time(t.started_at);
  return out;
}

json opt_time(const std::optional<Time>& v) { return v ? json(json_time(*v)) : json(nullptr); }

}  // namespace

std::string json_time(Time t) { return time_text(t, 'T', TimeDigits::shortest, "Z"); }

json to_json(const Goal& whole) {
  const Goal g = shown(whole);
  return {
      {"id", g.id},
      {"title", g.title},
      {"description", g.description},
      {"status", word(g.status)},
      {"created_at", json_time(g.created_at)},
      {"updated_at", json_time(g.updated_at)},
      {"repo", opt_text<json>(g.repo)},
      {"languages", g.languages},
      {"planned_by", opt_text<json>(g.planned_by)},
  };
}

json to_json(const Criterion& c) { return criterion_form<json>(shown(c)); }

json to_json(const Task& t) { return task_form<json>(t, json_time); }

ordered_json to_ordered_json(const Task& t) { return task_form<ordered_json>(t, rfc3339_text); }

json to_json(const Attempt& whole) {
  const Attempt a = shown(whole);
  return {{"task_id", a.task_id}, {"outcome", word(a.outcome)}, {"notes", a.notes},
          {"created_at", json_time(a.created_at)}};
}

json to_json(const Pattern& whole) {
  const Pattern p = shown(whole);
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

// The members in the order of to_json's sorted keys.
void write_json(JsonWriter& out, const Goal& whole) {
  const Goal g = shown(whole);
  auto opt_text = [&](const std::optional<std::string>& v) { v ? out.text(*v) : out.null(); };
  out.begin_object();
  out.key("created_at");
  out.text(json_time(g.created_at));
  out.key("description");
  out.text(g.description);
  out.key("id");
  out.text(g.id);
  out.key("languages");
  out.begin_array();
  for (const std::string& language : g.languages) out.text(language);
  out.end_array();
  out.key("planned_by");
  opt_text(g.planned_by);
  out.key("repo");
  opt_text(g.repo);
  out.key("status");
  out.text(word(g.status));
  out.key("title");
  out.text(g.title);
  out.key("updated_at");
  out.text(json_time(g.updated_at));
  out.end_object();
}

namespace {

void write_task(JsonWriter& out, Task whole, const TaskTitles* titles) {
  const Task t = shown(std::move(whole));
  auto opt_time = [&](const std::optional<Time>& v) { v ? out.text(json_time(*v)) : out.null(); };
  out.begin_object();
  out.key("completed_at");
  opt_time(t.completed_at);
  out.key("created_at");
  out.text(json_time(t.created_at));
  out.key("criteria");
  out.begin_array();
  for (const Criterion& c : t.criteria) {
    out.begin_object();
    out.key("met");
    c.met ? out.boolean(*c.met) : out.null();
    out.key("text");
    out.text(c.text);
    out.end_object();
  }
  out.end_array();
  out.key("depends_on");
  out.begin_array();
  for (const std::string& id : t.depends_on) out.text(id);
  out.end_array();
  out.key("description");
  out.text(t.description);
  out.key("estimate_minutes");
  t.estimate_minutes ? out.i64(*t.estimate_minutes) : out.null();
  out.key("goal_id");
  out.text(t.goal_id);
  if (titles) {
    out.key("goal_title");
    out.text(titles->goal);
  }
  out.key("id");
  out.text(t.id);
  out.key("parent_id");
  t.parent_id ? out.text(*t.parent_id) : out.null();
  if (titles) {
    out.key("parent_title");
    titles->parent ? out.text(*titles->parent) : out.null();
  }
  out.key("position");
  out.i64(t.position);
  out.key("started_at");
  opt_time(t.started_at);
  out.key("status");
  out.text(word(t.status));
  out.key("title");
  out.text(t.title);
  out.key("updated_at");
  out.text(json_time(t.updated_at));
  out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, Task task) { write_task(out, std::move(task), nullptr); }

void write_json(JsonWriter& out, Task task, const TaskTitles& titles) { write_task(out, std::move(task), &titles); }

json to_json(std::span<const Task> tasks) { return list_json(tasks); }
json to_json(std::span<const Criterion> criteria) { return list_json(criteria); }
json to_json(std::span<const Attempt> attempts) { return list_json(attempts); }
json to_json(std::span<const Pattern> patterns) { return list_json(patterns); }

}  // namespace qb::core::store
