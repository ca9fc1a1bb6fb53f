// Scripts downloaded from the internet and run, in whatever form. What a download writes is
// followed through the line: down a pipeline (through any stage that passes it on), into a
// process substitution, a here-string or a variable, through a network connection bash opens
// (/dev/tcp), into the files it saves, and into the folders an archive is unpacked or a
// repository cloned into. A command that then runs it is found: a shell or interpreter reading
// its program from its input (`| sh`, `| source /dev/stdin`, `bash < <(curl …)`, `> >(sh)`), a
// program grading can't name (`| $SHELL`), one that runs the text it reads (`xargs sh -c`, awk's
// system, sed's e, `python3 -c 'exec(…)'`, eval, at, parallel), a shell given it as its command
// (`sh -c "$(curl …)"`), or a file or folder of the download run later (`curl -o x … && sh x`,
// `… | tar xz && ./install`, `git clone … && sh r/install.sh`).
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

// Whether the commands of `reading` run a script downloaded from the internet; `input_downloaded`
// when the line itself reads downloaded text on its standard input (a shell's -c line in a
// pipeline after a download).
bool runs_downloaded_script(const LineReading& reading, bool input_downloaded = false);

}  // namespace qb::session::grading
