#include "desktop/schedule/commands.hpp"

#include <fmt/format.h>

#include "desktop/commands.hpp"
#include "desktop/schedule/operations.hpp"

namespace qb::desktop::schedule {

namespace {

// Runs a reader of one argument; its error becomes the argument's.
template <typename F>
auto taken(const std::string& command, const std::string& key, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw invalid_args(command, key, chain_text(e));
  }
}

std::optional<std::string> opt_text_of(const std::string& command, const Json& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return command_text(args, command, key);
}

uint32_t u32_of(const std::string& command, const Json& args, const std::string& key) {
  const Json& value = command_arg(args, command, key);
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0)
    throw invalid_args(command, key, fmt::format("invalid value: integer `{}`, expected u32", value.get<int64_t>()));
  if (!value.is_number_integer())
    throw invalid_args(command, key, "invalid type: " + json_unexpected(value) + ", expected u32");
  const uint64_t n = value.get<uint64_t>();
  if (n > UINT32_MAX) throw invalid_args(command, key, fmt::format("invalid value: integer `{}`, expected u32", n));
  return static_cast<uint32_t>(n);
}

}  // namespace

Json schedule_command(const std::string& name, const Json& args,
                      const std::optional<session::runtime::SessionManager>& manager) {
  ScheduleCache& cache = schedule_cache();
  const Json object = args.is_object() ? args : Json::object();
  if (name == "schedule_add") {
    AddRequest r;
    r.prompt = command_text(object, name, "prompt");
    r.cwd = command_text(object, name, "cwd");
    r.start_at = opt_text_of(name, object, "startAt");
    r.idle_minutes = u32_of(name, object, "idleMinutes");
    const Json& repeat = command_arg(object, name, "repeat");
    r.repeat = taken(name, "repeat", [&] { return read_repeat(repeat); });
    r.time_of_day = opt_text_of(name, object, "timeOfDay");
    return schedule_json(schedule_add(cache, r, now()));
  }
  if (name == "schedule_cancel") {
    std::string id = command_text(object, name, "id");
    if (!manager) throw Error("command schedule_cancel needs the session manager, which is not registered yet");
    return schedule_json(schedule_cancel(cache, *manager, id));
  }
  if (name == "schedule_list") return schedules_json(schedule_list(cache));
  if (name == "schedule_settings") return settings_json(schedule_settings(cache));
  if (name == "schedule_settings_save") {
    const Json& value = command_arg(object, name, "settings");
    Settings settings = taken(name, "settings", [&] { return read_settings(value); });
    return settings_json(schedule_settings_save(cache, std::move(settings)));
  }
  throw Error("Command " + name + " not found");
}

}  // namespace qb::desktop::schedule
