/*
 * Turns `.side` text into a SideProject and back. Reading parses the text into one JsonDocument
 * and walks down from the project through tests and suites to commands, each level using a
 * SideRecord that writes into a struct already holding its defaults, so an absent field leaves the
 * default alone. The document is handed down the whole way so that errors can point at a place in
 * it. Writing builds ordered JSON level by level and dumps it indented. Recorded steps go through
 * separate functions that give plain JSON values.
 */
#include "core/webtest/side.hpp"

#include <fmt/format.h>

#include "platform/crypto/ids.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

namespace {

// A record read from an object or from the array of its fields; the array may be short (the rest
// takes defaults) but not longer than the record.
class SideRecord {
 public:
  // The length check runs while record_ is being built, so an overlong array is refused before a
  // field is looked up. The order in `fields` gives the positions of the array form: reordering
  // the names changes how such documents are read.
  SideRecord(const JsonDocument& doc, const Json& value, std::string_view name,
             std::vector<std::string_view> fields)
      : doc_(doc), record_(doc, checked(doc, value, fields.size()), std::string(name), fields) {}

  const Json* find(std::string_view field) const { return record_.find(field); }

  // Writes to `out` only when the field is present; flag and u64 do the same, which is what keeps
  // the caller's defaults.
  void text(std::string_view field, std::string& out) const {
    if (const Json* v = find(field)) out = json_string(doc_, *v);
  }
  void flag(std::string_view field, bool& out) const {
    if (const Json* v = find(field)) out = json_bool(doc_, *v);
  }
  void u64(std::string_view field, uint64_t& out) const {
    if (const Json* v = find(field)) out = json_u64(doc_, *v);
  }
  // An absent field leaves the list as it was. Items are appended, not swapped in, so callers pass
  // a list that starts empty.
  template <class T, class ReadItem>
  void list(std::string_view field, std::vector<T>& out, ReadItem&& read_item) const {
    const Json* v = find(field);
    if (!v) return;
    if (!v->is_array()) json_invalid_type(doc_, *v, "a sequence");
    for (const Json& item : *v) out.push_back(read_item(item));
  }

 private:
  // An array longer than the record is refused at its first extra element.
  static const Json& checked(const JsonDocument& doc, const Json& value, size_t fields) {
    // With 3 fields and 5 elements the error points at value[3], the fourth element; an array of 3
    // or fewer passes.
    if (value.is_array() && value.size() > fields) doc.fail_at(value[fields], "trailing characters");
    return value;
  }
  const JsonDocument& doc_;
  JsonRecord record_;
};

std::pair<std::string, std::string> read_target_pair(const JsonDocument& doc, const Json& value) {
  if (!value.is_array()) json_invalid_type(doc, value, "a tuple of size 2");
  if (value.size() > 2) doc.fail_at(value[2], "trailing characters");
  std::vector<std::string> parts;
  for (const Json& item : value) parts.push_back(json_string(doc, item));
  // A pair has no defaults, so both parts must be there before parts[1] is touched: ["id=go"] ends
  // here with "invalid length 1", and [] with "invalid length 0".
  if (parts.size() < 2) doc.fail_after(value, fmt::format("invalid length {}, expected a tuple of size 2", parts.size()));
  return {std::move(parts[0]), std::move(parts[1])};
}

SideCommand read_command(const JsonDocument& doc, const Json& value) {
  // In array form ["7", "", "click"] fills id, comment and command, while target, targets and
  // value stay empty.
  SideRecord r(doc, value, "struct SideCommand", {"id", "comment", "command", "target", "targets", "value"});
  SideCommand c;
  r.text("id", c.id);
  r.text("comment", c.comment);
  r.text("command", c.command);
  r.text("target", c.target);
  r.list("targets", c.targets, [&](const Json& item) { return read_target_pair(doc, item); });
  r.text("value", c.value);
  return c;
}

SideTest read_test(const JsonDocument& doc, const Json& value) {
  SideRecord r(doc, value, "struct SideTest", {"id", "name", "commands"});
  // Construction already draws a fresh id, which an id in the document then replaces. Without one,
  // two reads of the same text give tests that compare unequal; suites and projects behave alike.
  SideTest t;
  r.text("id", t.id);
  r.text("name", t.name);
  r.list("commands", t.commands, [&](const Json& item) { return read_command(doc, item); });
  return t;
}

SideSuite read_suite(const JsonDocument& doc, const Json& value) {
  SideRecord r(doc, value, "struct SideSuite", {"id", "name", "persistSession", "parallel", "timeout", "tests"});
  SideSuite s;
  r.text("id", s.id);
  r.text("name", s.name);
  r.flag("persistSession", s.persist_session);
  r.flag("parallel", s.parallel);
  r.u64("timeout", s.timeout);
  // Taken as plain strings, without matching them to the tests of the project.
  r.list("tests", s.tests, [&](const Json& item) { return json_string(doc, item); });
  return s;
}

SideProject read_project(const JsonDocument& doc, const Json& value) {
  SideRecord r(doc, value, "struct SideProject",
               {"id", "version", "name", "url", "tests", "suites", "urls", "plugins"});
  SideProject p;
  r.text("id", p.id);
  r.text("version", p.version);
  r.text("name", p.name);
  r.text("url", p.url);
  r.list("tests", p.tests, [&](const Json& item) { return read_test(doc, item); });
  r.list("suites", p.suites, [&](const Json& item) { return read_suite(doc, item); });
  r.list("urls", p.urls, [&](const Json& item) { return json_string(doc, item); });
  // The item is copied whole with no check on its shape, so the project still holds it after the
  // document is gone.
  r.list("plugins", p.plugins, [](const Json& item) { return item; });
  return p;
}

OrderedJson command_json(const SideCommand& c) {
  // Starting from array() makes a command without targets write [] instead of null.
  OrderedJson targets = OrderedJson::array();
  for (const auto& [locator, strategy] : c.targets) targets.push_back(OrderedJson::array({locator, strategy}));
  return {{"id", c.id},       {"comment", c.comment}, {"command", c.command},
          {"target", c.target}, {"targets", std::move(targets)}, {"value", c.value}};
}

// The keys have to match the names the readers ask for: one spelled differently would be skipped
// as unknown on the next read, and the field would fall back to its default.
OrderedJson project_json(const SideProject& p) {
  OrderedJson tests = OrderedJson::array();
  for (const SideTest& t : p.tests) {
    OrderedJson commands = OrderedJson::array();
    for (const SideCommand& c : t.commands) commands.push_back(command_json(c));
    tests.push_back({{"id", t.id}, {"name", t.name}, {"commands", std::move(commands)}});
  }
  OrderedJson suites = OrderedJson::array();
  for (const SideSuite& s : p.suites) {
    suites.push_back({{"id", s.id},
                      {"name", s.name},
                      {"persistSession", s.persist_session},
                      {"parallel", s.parallel},
                      {"timeout", s.timeout},
                      {"tests", s.tests}});
  }
  OrderedJson plugins = OrderedJson::array();
  // Copied from the sorted value, so plug-in objects keep their keys in ascending order.
  for (const Json& plugin : p.plugins) plugins.push_back(OrderedJson(plugin));
  return {{"id", p.id},       {"version", p.version},       {"name", p.name},
          {"url", p.url},     {"tests", std::move(tests)},  {"suites", std::move(suites)},
          {"urls", p.urls},   {"plugins", std::move(plugins)}};
}

}  // namespace

std::string side_id() { return uuid_v4(); }

SideProject read_side_project(std::string_view text) {
  // The readers keep references to `doc` while they run, so it has to live until read_project
  // returns; the project owns its strings and plug-in values.
  JsonDocument doc = JsonDocument::parse(text);
  return read_project(doc, doc.root());
}

std::string write_side_project(const SideProject& project) {
  return dump_json(project_json(project), JsonLayout::indented);
}

nlohmann::json to_json(const RecordedStep& step) {
  return {{"command", step.command}, {"target", step.target}, {"value", step.value}};
}

nlohmann::json to_json(const std::vector<RecordedStep>& steps) {
  nlohmann::json out = nlohmann::json::array();
  for (const RecordedStep& s : steps) out.push_back(to_json(s));
  return out;
}

}  // namespace qb::core::webtest
