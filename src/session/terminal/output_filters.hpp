// Small rules of a terminal session's output: the cursor-position query a starting program may
// send before anything else (answered once, and cut from what is shown), and the dimmed note
// that marks the end of the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::session::terminal {

// ESC [ 6 n and the answer given to the first one: the cursor at row 1, column 1.
inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorAnswer = "\x1b[1;1R";

// Where the first cursor query of `chunk` starts; never looked for in a chunk shorter than the
// query (a query split across two reads is not found).
std::optional<size_t> find_cursor_query(std::string_view chunk);

// "\r\n\x1b[2m[{name} exited with code {code}]\x1b[0m\r\n", or "[{name} exited]" when the
// code is unknown (waiting failed).
std::string exit_note(std::string_view name, std::optional<int> code);

}  // namespace qb::session::terminal
