/*
 * Turns task states, criterion results and times into the short text printed in command lines,
 * with no state of its own.
 */
#include "cli/commands/display.hpp"


namespace qb::cli::commands {

std::string_view status_marker(core::store::TaskStatus status) {
  switch (status) {
    case core::store::TaskStatus::todo: return "○";
    case core::store::TaskStatus::in_progress: return "◐";
    case core::store::TaskStatus::blocked: return "⊘";
    case core::store::TaskStatus::done: return "●";
    case core::store::TaskStatus::cancelled: return "✕";
  }
  // Reached only by a value outside the five named states.
  return "?";
}

std::string_view criterion_box(const std::optional<bool>& met) {
  if (!met) return "☐";
  return *met ? "☑" : "☒";
}

std::string minute_text(Time t) { return time_text(t, ' ', TimeDigits::minutes, ""); }

}  // namespace qb::cli::commands
