/*
 * Converts schedules and settings to JSON and back. The file's text is streamed through a
 * JsonWriter, while commands and paired devices get Json values; both forms use the same keys. A
 * new field therefore has to be added to both writers, to the reader and to the reader's list of
 * names. Readers start from a default record and overwrite what they find, and the first error
 * ends the whole read.
 */
#include "desktop/schedule/records.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "platform/json/writer.hpp"

namespace qb::desktop::schedule {

namespace {

void write_opt_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) w.string(*text);
  else w.null();
}

// read_opt_u32 takes null back as nothing, so an unset end of the window survives being written
// and read.
void write_opt_u32(JsonWriter& w, std::string_view key, const std::optional<uint32_t>& value) {
  w.key(key);
  if (value) w.u64(*value);
  else w.null();
}

// The keys must match those of read_schedule, or a saved file would not read back. Enumerations
// are stored as their words, not as numbers.
void write_schedule(JsonWriter& w, const Schedule& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("prompt", s.prompt);
  w.field("cwd", s.cwd);
  write_opt_text(w, "start_at", s.start_at);
  w.key("idle_minutes");
  w.u64(s.idle_minutes);
  w.field("repeat", word(s.repeat));
  write_opt_text(w, "time_of_day", s.time_of_day);
  w.field("state", word(s.state));
  write_opt_text(w, "session_id", s.session_id);
  w.key("runs");
  w.u64(s.runs);
  w.field("created_at", s.created_at);
  write_opt_text(w, "note", s.note);
  w.end_object();
}

void write_settings(JsonWriter& w, const Settings& s) {
  w.begin_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("default_idle_minutes");
  w.u64(s.default_idle_minutes);
  w.field("default_folder", s.default_folder);
  w.key("max_running");
  w.u64(s.max_running);
  write_opt_u32(w, "window_from", s.window_from);
  write_opt_u32(w, "window_to", s.window_to);
  w.end_object();
}

Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json opt_json(const std::optional<uint32_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Only whole numbers from 0 to 4294967295.
uint32_t read_u32(const JsonDocument& doc, const Json& value) {
  // Negative numbers are told apart first, and only for signed values, because a large unsigned
  // one could turn negative in int64_t. So -1 is an invalid value, 1.5 and "1" are invalid types,
  // and 4294967296 passes both tests here but fails the comparison with UINT32_MAX.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0)
    doc.fail_at(value, fmt::format("invalid value: integer `{}`, expected u32", value.get<int64_t>()));
  if (!value.is_number_integer()) json_invalid_type(doc, value, "u32");
  const uint64_t n = json_u64(doc, value);
  if (n > UINT32_MAX) doc.fail_at(value, fmt::format("invalid value: integer `{}`, expected u32", n));
  return static_cast<uint32_t>(n);
}

std::optional<uint32_t> read_opt_u32(const JsonDocument& doc, const JsonRecord& r, std::string_view field) {
  const Json* v = r.find(field);
  // An absent key and an explicit null mean the same for an optional number.
  if (!v || v->is_null()) return std::nullopt;
  return read_u32(doc, *v);
}

Settings read_settings_record(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct Settings",
               {"enabled", "default_idle_minutes", "default_folder", "max_running", "window_from", "window_to"});
  // The fresh record supplies the defaults: {"max_running": 5} reads as enabled, 15 idle minutes,
  // no default folder, five sessions at once and no window.
  Settings s;
  s.enabled = r.boolean_or("enabled", s.enabled);
  // Unlike the window ends, this number may be absent but not null: a null reaches read_u32 and
  // fails as a wrong type.
  if (const Json* v = r.find("default_idle_minutes")) s.default_idle_minutes = read_u32(doc, *v);
  // Looked up first so that an absent folder keeps the empty default instead of failing as a
  // missing field.
  if (r.find("default_folder")) s.default_folder = r.string("default_folder");
  if (const Json* v = r.find("max_running")) s.max_running = read_u32(doc, *v);
  s.window_from = read_opt_u32(doc, r, "window_from");
  s.window_to = read_opt_u32(doc, r, "window_to");
  return s;
}

// The id, prompt, cwd, idle minutes, state and creation time must be there. A record without
// repeat reads as a one-time item, and one without runs as never run.
Schedule read_schedule(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct Schedule",
               {"id", "prompt", "cwd", "start_at", "idle_minutes", "repeat", "time_of_day", "state", "session_id",
                "runs", "created_at", "note"});
  Schedule s;
  s.id = r.string("id");
  s.prompt = r.string("prompt");
  s.cwd = r.string("cwd");
  s.start_at = r.opt_string("start_at");
  s.idle_minutes = read_u32(doc, r.require("idle_minutes"));
  if (const Json* v = r.find("repeat")) s.repeat = json_enum<Repeat>(doc, *v);
  s.time_of_day = r.opt_string("time_of_day");
  s.state = json_enum<State>(doc, r.require("state"));
  s.session_id = r.opt_string("session_id");
  if (const Json* v = r.find("runs")) s.runs = read_u32(doc, *v);
  s.created_at = r.string("created_at");
  s.note = r.opt_string("note");
  return s;
}

std::vector<Schedule> read_items(const JsonDocument& doc, const Json& value) {
  // Checked before the loop, which would otherwise walk the values of an object and take null for
  // an empty list.
  if (!value.is_array()) json_invalid_type(doc, value, "a sequence");
  std::vector<Schedule> items;
  // One unreadable record fails the whole list; none is skipped, so a later save cannot silently
  // lose it.
  for (const Json& item : value) items.push_back(read_schedule(doc, item));
  return items;
}

}  // namespace

std::string file_text(const File& file) {
  std::string out;
  // The writer puts its output into `out`, so the string is declared first and outlives it. Each
  // begin must be matched by its end in reverse order.
  JsonWriter w(out, JsonLayout::indented);
  w.begin_object();
  w.key("settings");
  write_settings(w, file.settings);
  w.key("items");
  w.begin_array();
  for (const Schedule& s : file.items) write_schedule(w, s);
  w.end_array();
  w.end_object();
  return out;
}

// Has the keys of write_schedule, built as a value instead of text; the two must be changed
// together.
Json schedule_json(const Schedule& s) {
  return Json{{"id", s.id},
              {"prompt", s.prompt},
              {"cwd", s.cwd},
              {"start_at", opt_json(s.start_at)},
              {"idle_minutes", s.idle_minutes},
              {"repeat", word(s.repeat)},
              {"time_of_day", opt_json(s.time_of_day)},
              {"state", word(s.state)},
              {"session_id", opt_json(s.session_id)},
              {"runs", s.runs},
              {"created_at", s.created_at},
              {"note", opt_json(s.note)}};
}

Json schedules_json(const std::vector<Schedule>& items) {
  // Starts as an array so that no schedules give [] and not null.
  Json out = Json::array();
  for (const Schedule& s : items) out.push_back(schedule_json(s));
  return out;
}

Json settings_json(const Settings& s) {
  return Json{{"enabled", s.enabled},
              {"default_idle_minutes", s.default_idle_minutes},
              {"default_folder", s.default_folder},
              {"max_running", s.max_running},
              {"window_from", opt_json(s.window_from)},
              {"window_to", opt_json(s.window_to)}};
}

File read_file_text(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  const Json& root = doc.root();
  File file;
  // A bare array holds items only, so the settings keep their defaults. The next file_text writes
  // the object form.
  if (root.is_array()) {
    file.items = read_items(doc, root);
    return file;
  }
  // Either key may be absent: {} gives default settings and an empty list.
  JsonRecord r(doc, root, "struct File", {"settings", "items"});
  if (const Json* v = r.find("settings")) file.settings = read_settings_record(doc, *v);
  if (const Json* v = r.find("items")) file.items = read_items(doc, *v);
  return file;
}

// Wrapping the value in a document lets the file's reader serve arguments too. The temporary
// document lives until the call returns, and the result holds copies.
Settings read_settings(const Json& value) { return read_settings_record(JsonDocument::of_value(value), value); }

Repeat read_repeat(const Json& value) { return json_enum<Repeat>(value); }

// The pointer leads into file.items, so it is valid only while that file exists and until the
// vector is changed by an insertion. Callers use it within one with_schedules call.
Schedule* find_schedule(File& file, std::string_view id) {
  for (Schedule& s : file.items)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace qb::desktop::schedule
