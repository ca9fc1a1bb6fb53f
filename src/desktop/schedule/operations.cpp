/*
 * Applies the rules for schedules: input is checked before the cache is touched, a change is made
 * inside with_schedules, and results are returned as copies, so callers hold no pointer into the
 * file. The runner takes an item from pending to running; end_run and failed_start then take it to
 * done, to failed or, if it repeats, back to pending. A paired device reaches the same operations
 * by name through a table.
 */
#include "desktop/schedule/operations.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "desktop/schedule/next_run.hpp"
#include "memory/research/record.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/unicode.hpp"
#include "session/runtime/interrupt_close.hpp"

namespace qb::desktop::schedule {

namespace {

// How far in the past a one-time start may lie. At 09:00:45 a start of 09:00:00 is still accepted
// and is due at once; one of 08:59:44 is refused.
constexpr auto kLateness = std::chrono::seconds(60);

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

bool is_folder(const std::string& path) {
  // The error_code form makes a path that cannot be examined count as no folder instead of
  // throwing a filesystem error.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

[[noreturn]] void fail_idle_minutes() {
  fail("close after between {} and {} idle minutes", kMinIdleMinutes, kMaxIdleMinutes);
}

std::string start_text(Time t) { return rfc3339_z(std::chrono::floor<std::chrono::seconds>(t)); }

// The start of a new item: none, or an instant in its stored form.
std::optional<std::string> first_start(const AddRequest& r, Time now) {
  if (r.repeat != Repeat::once) {
    if (!r.time_of_day) fail("pick the time of day");
    // next_run looks strictly after its instant, so going back one second lets a start at this
    // very second count: at 09:00:00 an item for 09:00 starts today, not tomorrow.
    auto next = next_run(r.repeat, trim_white_space(*r.time_of_day), now - std::chrono::seconds(1));
    if (!next) fail("the time of day is not HH:MM");
    return start_text(*next);
  }
  if (!r.start_at) return std::nullopt;
  const std::string text = trimmed(*r.start_at);
  // Blank text means the same as no start: the item is due at once.
  if (text.empty()) return std::nullopt;
  auto at = memory::research::parse_rfc3339(text);
  if (!at) {
    Error e("expected a date and time with an offset, such as 2026-06-01T09:00:00Z or 2026-06-01T11:00:00+02:00");
    throw e.context("the start time is not a date and time");
  }
  if (*at < now - kLateness) fail("the start time has passed");
  // An offset is folded into UTC here, so 11:00:00+02:00 is stored as 09:00:00Z.
  return start_text(*at);
}

// Runs `step` through the cache and drops any failure: the runner's records are best effort.
template <typename F>
void quietly(ScheduleCache& cache, F&& step) {
  try {
    cache.with_schedules(std::forward<F>(step));
  } catch (const std::exception&) {
    // Dropped: the runner's records are best effort (above).
  }
}

// A paired device's call: its arguments, where a value of another kind counts as absent.
struct Call {
  ScheduleCache& cache;
  const SessionManager& manager;
  const Arguments args;
  Time now;

  // Absent text becomes empty and is left to the operation to refuse: a call without a prompt
  // fails with "write what the agent should do".
  std::string text(const char* key) const { return args.optional_text(key).value_or(""); }
};

Json add_call(const Call& c) {
  Repeat repeat = Repeat::once;
  try {
    repeat = read_repeat(c.args.value("repeat"));
  } catch (const std::exception&) {
    // A missing or unreadable repeat is a one-time run.
  }
  // Missing idle minutes become 0, which lies below the minimum of 1, so schedule_add refuses the
  // call instead of picking a default.
  AddRequest r{c.text("prompt"), c.text("cwd"), c.args.optional_text("start_at"),
               c.args.optional_count<uint32_t>("idle_minutes").value_or(0), repeat,
               c.args.optional_text("time_of_day")};
  return schedule_json(schedule_add(c.cache, r, c.now));
}

Json cancel_call(const Call& c) { return schedule_json(schedule_cancel(c.cache, c.manager, c.text("id"))); }
Json list_call(const Call& c) { return schedules_json(schedule_list(c.cache)); }
Json settings_call(const Call& c) { return settings_json(schedule_settings(c.cache)); }

Json settings_save_call(const Call& c) {
  // Unreadable settings are not caught as a repeat is, since falling back to defaults would
  // overwrite the stored settings.
  return settings_json(schedule_settings_save(c.cache, read_settings(c.args.value("settings"))));
}

using ScheduleCall = Json (*)(const Call& call);

// The names schedule_call looks up; an operation without a row here cannot be reached by a paired
// device.
constexpr NamedEntry<ScheduleCall> kCalls[] = {
    {"schedule_add", add_call},
    {"schedule_cancel", cancel_call},
    {"schedule_list", list_call},
    {"schedule_settings", settings_call},
    {"schedule_settings_save", settings_save_call},
};

}  // namespace

// Everything that can be refused is refused before with_schedules, so a bad request leaves the
// list as it was.
Schedule schedule_add(ScheduleCache& cache, const AddRequest& r, Time now) {
  if (trim_white_space(r.prompt).empty()) fail("write what the agent should do");
  // Counted in characters, not bytes, and before trimming, so surrounding blanks count towards the
  // limit.
  if (char_count(r.prompt) > kLongestPrompt) fail("the prompt is longer than {} characters", kLongestPrompt);
  if (r.idle_minutes < kMinIdleMinutes || r.idle_minutes > kMaxIdleMinutes) fail_idle_minutes();
  if (!is_folder(r.cwd)) fail("{} is not a folder on this computer", r.cwd);
  Schedule item;
  item.start_at = first_start(r, now);
  item.id = uuid_v4();
  item.prompt = trimmed(r.prompt);
  item.cwd = trimmed(r.cwd);
  item.idle_minutes = r.idle_minutes;
  item.repeat = r.repeat;
  // first_start has already failed for a repeating item without a time of day, so the value is
  // present here. A one-time item drops any time it was given.
  if (r.repeat != Repeat::once) item.time_of_day = trimmed(*r.time_of_day);
  item.state = State::pending;
  item.created_at = start_text(now);
  // Inserting at the front keeps the list newest first, which is also the order in which the
  // runner considers items.
  cache.with_schedules([&](File& file) { file.items.insert(file.items.begin(), item); });
  return item;
}

Schedule schedule_cancel(ScheduleCache& cache, const SessionManager& manager, const std::string& id) {
  // The lambda returns a copy, because a pointer into the file would be of no use once the cache
  // is released. An unknown id comes back as nothing and is reported afterwards.
  auto found = cache.with_schedules([&](File& file) -> std::optional<Schedule> {
    Schedule* item = find_schedule(file, id);
    if (!item) return std::nullopt;
    // Done also ends a repeating item, since the runner starts only pending ones.
    if (item->state != State::running) {
      item->state = State::done;
      item->note = "Cancelled";
    }
    return *item;
  });
  if (!found) fail("no schedule {}", id);
  if (found->state == State::running && found->session_id) {
    try {
      session::runtime::close_session(manager, *found->session_id);
    } catch (const std::exception&) {
      // The item stays running until its session ends; the cancel itself is stored.
    }
  }
  return *found;
}

std::vector<Schedule> schedule_list(ScheduleCache& cache) {
  return cache.with_schedules([](File& file) { return file.items; });
}

Settings schedule_settings(ScheduleCache& cache) {
  return cache.with_schedules([](File& file) { return file.settings; });
}

Settings schedule_settings_save(ScheduleCache& cache, Settings s) {
  if (s.default_idle_minutes < kMinIdleMinutes || s.default_idle_minutes > kMaxIdleMinutes) fail_idle_minutes();
  if (s.max_running < kMinRunning || s.max_running > kMaxRunning)
    fail("run between {} and {} sessions at once", kMinRunning, kMaxRunning);
  if ((s.window_from && *s.window_from > 23) || (s.window_to && *s.window_to > 23)) fail("hours are 0 to 23");
  // hour_allowed treats a window with one end as no window, so half a window would be saved
  // without limiting anything.
  if (s.window_from.has_value() != s.window_to.has_value()) fail("set both ends of the hours to run, or neither");
  // Trimming comes before the test for empty, so a folder of blanks is stored as no default
  // folder.
  s.default_folder = trimmed(s.default_folder);
  if (!s.default_folder.empty() && !is_folder(s.default_folder))
    fail("{} is not a folder on this computer", s.default_folder);
  // The settings are replaced whole: a key left out of the request has already taken its default
  // in read_settings and overwrites the stored value.
  cache.with_schedules([&](File& file) { file.settings = s; });
  return s;
}

void end_run(ScheduleCache& cache, const std::string& id, const std::string& note, Time now) {
  quietly(cache, [&](File& file) {
    Schedule* item = find_schedule(file, id);
    if (!item) return;
    if (item->repeat == Repeat::once) {
      item->state = State::done;
      item->note = note;
      return;
    }
    // The search starts from the end of the run, so starts missed meanwhile are not made up: a
    // daily 09:00 item begun on Monday and ended on Tuesday at 09:30 runs next on Wednesday.
    auto next = item->time_of_day ? next_run(item->repeat, *item->time_of_day, now) : std::nullopt;
    if (next) {
      item->start_at = start_text(*next);
      item->state = State::pending;
      item->note = note + ". The next run is scheduled";
    } else {
      // Left pending without a start it would run again at once.
      item->state = State::failed;
      item->note = note + ". No next run: check the time of day";
    }
  });
}

void failed_start(ScheduleCache& cache, const Schedule& item, const std::string& reason, Time now) {
  // A repeating item goes through end_run so that one failed start does not stop the series.
  if (item.repeat != Repeat::once) {
    end_run(cache, item.id, "Did not start: " + reason, now);
    return;
  }
  quietly(cache, [&](File& file) {
    if (Schedule* found = find_schedule(file, item.id)) {
      found->state = State::failed;
      found->note = reason;
    }
  });
}

Json schedule_call(ScheduleCache& cache, const SessionManager& manager, const std::string& name, const Json& args,
                   Time now) {
  const ScheduleCall* run = find_named(kCalls, name);
  if (!run) fail("`{}` is not a scheduling call", name);
  // Call holds references to the cache and the manager; it is a temporary that lives until the
  // operation returns, so it must not be kept beyond that.
  return (*run)(Call{cache, manager, Arguments(args, kOptionalArguments), now});
}

}  // namespace qb::desktop::schedule
