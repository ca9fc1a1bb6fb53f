// Scheduled runs and the schedule settings as `schedules.json` keeps them: the records, their
// written forms (the indented file form, and the JSON value that commands and paired devices
// get) and their readers. Reading checks types only; the ranges are the operations' business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::desktop::schedule {

enum class Repeat { once, daily, weekdays };
constexpr auto enum_words(Repeat) {
  using enum Repeat;
  return word_table<Repeat>("Repeat", {{once, "once"}, {daily, "daily"}, {weekdays, "weekdays"}});
}

enum class State { pending, running, done, failed };
constexpr auto enum_words(State) {
  using enum State;
  return word_table<State>("State", {{pending, "pending"}, {running, "running"}, {done, "done"}, {failed, "failed"}});
}

struct Schedule {
  std::string id;
  std::string prompt;
  std::string cwd;
  std::optional<std::string> start_at;  // RFC 3339 UTC, whole seconds, "Z"; none: due at once
  uint32_t idle_minutes = 0;
  Repeat repeat = Repeat::once;
  std::optional<std::string> time_of_day;  // "HH:MM" local, daily and weekdays only
  State state = State::pending;
  std::optional<std::string> session_id;
  uint32_t runs = 0;
  std::string created_at;
  std::optional<std::string> note;
  bool operator==(const Schedule&) const = default;
};

struct Settings {
  bool enabled = true;
  uint32_t default_idle_minutes = 15;
  std::string default_folder;
  uint32_t max_running = 2;
  std::optional<uint32_t> window_from;
  std::optional<uint32_t> window_to;
  bool operator==(const Settings&) const = default;
};

// The whole file: items newest first.
struct File {
  Settings settings;
  std::vector<Schedule> items;
  bool operator==(const File&) const = default;
};

// The file form: indented two spaces, every key written (null for what is absent), no final
// line break.
std::string file_text(const File& file);

// The value form: every key, nulls included.
Json schedule_json(const Schedule& item);
Json schedules_json(const std::vector<Schedule>& items);
Json settings_json(const Settings& settings);

// Reads the file's text: an object {settings, items} (both may be absent) or a bare array of
// records. Throws the reader's error (a missing or repeated field, a wrong type, an unknown
// variant, trailing text); no range is checked.
File read_file_text(std::string_view text);

// A whole `Settings` from an argument (absent keys take the defaults). Throws the reader's error.
Settings read_settings(const Json& value);
// A `Repeat` from an argument: its word exactly, or {"word": null}. Throws the reader's error.
Repeat read_repeat(const Json& value);

// The first item whose id is exactly `id`; nullptr when none.
Schedule* find_schedule(File& file, std::string_view id);

}  // namespace qb::desktop::schedule
