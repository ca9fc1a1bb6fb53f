// What the session watcher reads off a terminal agent's screen text on every tick: whether the
// agent is working, and whether it is asking a question with a menu of options (a permission
// menu, a choice). The readings are pure functions of the text (and of which agent runs): no
// state, no waiting, never failing; text that does not look like a question gives none.
//
// A question is found from its highlighted option: the line whose first character, after blanks
// and box borders, is "›" or "❯" (or ">" when the "↑/↓ Navigate" hint is on that line or below).
// The options are the lines indented to that option's label column; deeper-indented lines
// continue the option above them (wrapped labels). The question is the nearest line above the
// options holding a "?", and up to 8 lines above it are its detail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "session/info_events.hpp"
#include "session/screen_question.hpp"

namespace qb::session::terminal {

// Busy texts: "esc to interrupt" anywhere on screen; for Antigravity only "esc to cancel" at the
// start of the last non-empty line.
inline constexpr std::string_view kBusyText = "esc to interrupt";
inline constexpr std::string_view kAntigravityBusyText = "esc to cancel";
// The menu navigation hint and the footer texts (matched in the lower-cased line).
inline constexpr std::string_view kNavigationHint = "↑/↓ Navigate";
// At most this many detail lines are kept, nearest the question.
inline constexpr size_t kMaxDetailLines = 8;

// Whether the agent is working: for an Antigravity session (engine "antigravity", or a
// recognised Antigravity agent in a shell tab) the last non-empty line, trimmed of blanks,
// begins with "esc to cancel"; for every other session the text holds "esc to interrupt".
bool screen_busy(const SessionInfo& info, std::string_view text);

// The question the screen asks, or nothing. Accepted only with a footer line ("enter to
// confirm", "enter to select", "to cancel", the navigation hint) within 3 lines after the
// options, or when every option is numbered ("1. Yes") and the question ends with "?".
// Options all numbered: keys are their numbers and labels the text after ". "; otherwise keys
// "1", "2", ... and the whole option text as label.
std::optional<ScreenQuestion> detect_question(std::string_view text);

// What one look at the screen makes of a terminal session: an open question makes it `waiting`
// with the question as its prompt; otherwise there is no prompt and it is `busy` when
// screen_busy holds, else `ready`.
struct ScreenReading {
  Status status = Status::ready;
  std::optional<ScreenQuestion> prompt;
};
ScreenReading read_screen(const SessionInfo& info, std::string_view text);

// `text` without blanks (Unicode white space) and box-drawing border characters
// ("│┃║╭╮╰╯─━═╌╍┄┅┈┉") at either end.
std::string_view screen_trim(std::string_view text);
// The number of leading characters that are blanks or vertical bars ("│┃║"); nothing when the
// line holds nothing else.
std::optional<size_t> option_indent(std::string_view line);
// True when the line holds the navigation hint, or its lower-cased form holds "enter to
// confirm", "enter to select" or "to cancel".
bool is_footer_line(std::string_view line);
// (key, label) when `text` is one or two ASCII digits, ". " and a label (blanks trimmed);
// split at the first ". ". Nothing otherwise.
std::optional<std::pair<std::string, std::string>> numbered_option(std::string_view text);

}  // namespace qb::session::terminal
