// Secrets typed by the user: never on the command line, only from standard input or the
// terminal, where the prompt goes to the terminal itself (not standard output) and nothing typed
// is echoed.
#pragma once

#include <string>
#include <string_view>

namespace qb::cli::commands {

// Writes `prompt` to the terminal and reads one line without echo.
std::string read_secret_from_terminal(std::string_view prompt);
// One line of standard input, without its line feed; `what` names it in the read error.
std::string read_stdin_line(std::string_view what);
// On a terminal: "{label}: " and a line read without echo, as typed. Otherwise one line of
// standard input with surrounding white space removed (empty input gives "").
std::string read_secret(std::string_view label);

}  // namespace qb::cli::commands
