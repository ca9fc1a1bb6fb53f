/*
 * Turns a plan's task list into JSON text and back. Writing puts in every member, with null for an
 * absent parent or estimate, while reading checks each member's type and stops at the first one
 * that does not fit, so a caller gets the whole list or an error. Keys are carried as plain text:
 * whether parent_key and depends_on name tasks of the list is not checked here.
 */
#include "core/store/model.hpp"

#include <limits>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::core::store {

// ---- task list JSON ----

std::string tasks_to_json(const std::vector<NewTask>& tasks) {
  // ordered_json keeps members in the order they are added; plain nlohmann::json would sort them
  // by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const NewTask& t : tasks) {
    nlohmann::ordered_json o;
    o["key"] = t.key;
    o["parent_key"] = t.parent_key ? nlohmann::ordered_json(*t.parent_key) : nlohmann::ordered_json(nullptr);
    o["title"] = t.title;
    o["description"] = t.description;
    o["depends_on"] = t.depends_on;
    o["criteria"] = t.criteria;
    o["estimate_minutes"] =
        t.estimate_minutes ? nlohmann::ordered_json(*t.estimate_minutes) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(o));
  }
  // Texts from the store are normally UTF-8; a stray byte must not lose the whole template.
  return dump_json(list);
}

namespace {

std::string string_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) fail("missing field `{}`", name);
  if (!it->is_string()) fail("invalid type for `{}`: expected a string", name);
  return it->get<std::string>();
}

// An empty array is accepted, but a missing member is an error.
std::vector<std::string> strings_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) fail("missing field `{}`", name);
  if (!it->is_array()) fail("invalid type for `{}`: expected a sequence", name);
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) fail("invalid type in `{}`: expected a string", name);
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<NewTask> tasks_from_json(std::string_view text) {
  const Json doc = parse_json_strict(text);  // a repeated member fails here
  if (!doc.is_array()) fail("invalid type: expected a sequence");
  std::vector<NewTask> tasks;
  for (const auto& o : doc) {
    if (!o.is_object()) fail("invalid type: expected a task object");
    NewTask t;
    t.key = string_member(o, "key");
    t.title = string_member(o, "title");
    t.description = string_member(o, "description");
    t.depends_on = strings_member(o, "depends_on");
    t.criteria = strings_member(o, "criteria");
    // A missing member and a null one both mean no parent.
    if (auto it = o.find("parent_key"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) fail("invalid type for `parent_key`: expected a string");
      t.parent_key = it->get<std::string>();
    }
    if (auto it = o.find("estimate_minutes"); it != o.end() && !it->is_null()) {
      // nlohmann reads a whole number without a minus sign as unsigned, and is_number_integer is
      // true for it as well, so this test must come first. -5 takes the second branch, and 1.5 is
      // refused.
      if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        // A value above 9223372036854775807 would turn negative in the cast below.
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          fail("invalid value for `estimate_minutes`: out of range");
        t.estimate_minutes = static_cast<int64_t>(v);
      } else if (it->is_number_integer()) {
        t.estimate_minutes = it->get<int64_t>();
      } else {
        fail("invalid type for `estimate_minutes`: expected an integer");
      }
    }
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace qb::core::store
