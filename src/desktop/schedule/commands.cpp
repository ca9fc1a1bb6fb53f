/*
 * Each command turns its named arguments into typed values, runs one operation on the shared
 * schedule cache and returns the result in its JSON value form. Ranges and folders are left to the
 * operations.
 */
#include "desktop/schedule/commands.hpp"

#include "desktop/schedule/operations.hpp"

namespace qb::desktop::schedule {

Json schedule_add_command(DesktopContext&, const Arguments& args) {
  AddRequest r;
  r.prompt = args.text("prompt");
  r.cwd = args.text("cwd");
  r.start_at = args.optional_text("startAt");
  r.idle_minutes = args.count<uint32_t>("idleMinutes");
  // A missing repeat fails here, whereas a paired device's call turns it into a one-time run.
  args.required("repeat");
  r.repeat = args.read("repeat", read_repeat);
  r.time_of_day = args.optional_text("timeOfDay");
  return schedule_json(schedule_add(schedule_cache(), r, now()));
}

Json schedule_cancel_command(DesktopContext& context, const Arguments& args) {
  std::string id = args.text("id");
  // The id is read first, so a bad argument is reported ahead of a missing manager, which is
  // needed to close a running item's session.
  if (!context.manager) throw Error("command schedule_cancel needs the session manager, which is not registered yet");
  return schedule_json(schedule_cancel(schedule_cache(), *context.manager, id));
}

Json schedule_list_command(DesktopContext&, const Arguments&) { return schedules_json(schedule_list(schedule_cache())); }

Json schedule_settings_command(DesktopContext&, const Arguments&) {
  return settings_json(schedule_settings(schedule_cache()));
}

Json schedule_settings_save_command(DesktopContext&, const Arguments& args) {
  args.required("settings");
  Settings settings = args.read("settings", read_settings);
  return settings_json(schedule_settings_save(schedule_cache(), std::move(settings)));
}

}  // namespace qb::desktop::schedule
