// The five schedule commands of the web UI: their camelCase arguments taken and checked for
// type, then the operation run over the process's schedule cache.
#pragma once

#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "session/runtime/registry.hpp"

namespace qb::desktop::schedule {

// schedule_add, schedule_cancel, schedule_list, schedule_settings or schedule_settings_save.
// A missing or mistyped argument fails "invalid args `{key}` for command `{name}`: {reason}"
// before the operation runs; schedule_cancel without a session manager fails as not ready.
Json schedule_command(const std::string& name, const Json& args,
                      const std::optional<session::runtime::SessionManager>& manager);

}  // namespace qb::desktop::schedule
