// How the command handlers show tasks and texts in their lines: status marks, criterion boxes,
// times to the minute.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store/model.hpp"
#include "platform/time.hpp"

namespace qb::cli::commands {

// "○", "◐", "⊘", "●", "✕" for todo, in_progress, blocked, done, cancelled.
std::string_view status_marker(core::store::TaskStatus status);
// "☐" not judged, "☑" met, "☒" not met.
std::string_view criterion_box(const std::optional<bool>& met);
// A time in UTC as "YYYY-MM-DD HH:MM".
std::string minute_text(Time t);

}  // namespace qb::cli::commands
