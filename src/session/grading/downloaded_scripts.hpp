// Scripts downloaded from the internet and run, in whatever form: piped into a shell or another
// interpreter (sudo and other wrappers seen through), given to one through a process or command
// substitution (`bash <(curl …)`, `sh -c "$(curl …)"`, `eval "$(wget …)"`), or saved to a file that
// a later command of the line runs (`curl -o x … && sh x`).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "session/grading/shell_reading.hpp"

namespace qb::session::grading {

// The command a wrapper (sudo, env, nohup, timeout...) ends up running; nothing when `command`
// wraps nothing. Its name is the text after the last "/".
std::optional<ShellCommand> unwrapped_command(const ShellCommand& command);

// Whether `name` fetches from the network (curl, wget, ...).
bool is_fetcher(std::string_view name);

// Whether `command` is an interpreter (a shell, python, perl, node...) whose program comes from
// its standard input: no -c or -e program and no script file, or the script "-".
bool reads_program_from_stdin(const ShellCommand& command);

// Whether the commands of `reading` run a script downloaded from the internet.
bool runs_downloaded_script(const LineReading& reading);

}  // namespace qb::session::grading
