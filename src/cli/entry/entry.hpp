// The process entry shared by both faces: start-up steps, the choice between the command line
// and the desktop application, and the command-line runner with its error report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cli::entry {

// Runs the desktop application until it quits; takes the process arguments (program name first)
// and returns the exit status.
using DesktopApp = int (*)(const std::vector<std::string>& args);

// main(): legacy environment copy, HOME fallback, face choice; returns the exit status.
// Without a desktop application the desktop face fails with an error (status 1).
int program_main(int argc, char** argv, DesktopApp desktop_app = nullptr);

// The command line: host test, parse, runtime, run, report. `args[0]` names the program.
// Returns 0 on success, 1 on failure, 2 (or 0 for help and version) when the parse ends it.
// Standard output is flushed at the end: a write to it that failed fails a command that had
// succeeded ("writing standard output" over the system's reason), and a reader that went away
// ends the process by SIGPIPE.
int cli_main(const std::vector<std::string>& args);

// The caller origin when args[1] is valid UTF-8 of at least 19 bytes beginning
// "chrome-extension://" (the browser started us as the extension's native-messaging host).
std::optional<std::string> is_extension_origin(const std::vector<std::string>& args);

// Whether a file name's stem (the name without its final extension; a name whose only dot is
// its first character is its own stem) is "qb" in any ASCII case.
bool is_qb_file_name(std::string_view file_name);

}  // namespace qb::cli::entry
