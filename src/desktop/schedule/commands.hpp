// The five schedule commands of the web UI, as entries of the desktop's command table: their
// camelCase arguments taken and checked for type, then the operation run over the process's
// schedule cache. A missing or mistyped argument fails "invalid args `{key}` for command
// `{name}`: {reason}" before the operation runs.
#pragma once

#include "desktop/context.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop::schedule {

Json schedule_add_command(DesktopContext& context, const Arguments& args);
// Without a session manager: fails as not ready.
Json schedule_cancel_command(DesktopContext& context, const Arguments& args);
Json schedule_list_command(DesktopContext& context, const Arguments& args);
Json schedule_settings_command(DesktopContext& context, const Arguments& args);
Json schedule_settings_save_command(DesktopContext& context, const Arguments& args);

}  // namespace qb::desktop::schedule
