// How the command handlers show tasks and texts in their lines: status marks, criterion boxes,
// times to the minute, first lines.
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

// The text before its first line feed, a carriage return right before that line feed dropped;
// the whole text when it has no line feed.
std::string_view first_line(std::string_view text);

}  // namespace qb::cli::commands
