// The search path agents get and how programs are found on it: the user's login shell is asked
// once per process for its PATH (so agents see what a terminal would), followed by this
// program's own PATH and a few folders where agent tools install themselves. Also the small
// launch defaults the session starters share: the folder a start runs in, and the shell of shell
// tabs and custom commands with its arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::live {

// What the login shell prints its PATH between.
inline constexpr std::string_view kPathMarker = "__QB_PATH__";
// Each probe may take this long, reading its output included.
inline constexpr std::chrono::milliseconds kProbeLimit{3000};

// The probe variants: the shell flags put before "-c" ([-l -i] then [-l]).
const std::vector<std::vector<std::string>>& login_probe_flags();

// The agents' search path, computed on first use (concurrent first callers wait for it) and
// kept for the life of the process: every probe's PATH in table order, then $PATH, then
// extra_path_folders($HOME), repeats dropped (first kept), joined with ":". An entry that cannot
// be part of a PATH (it holds ":") is dropped alone.
const std::string& login_path();
// The same computation, uncached (what login_path() stores), from a given shell.
std::string compute_login_path(const std::string& shell);

// The PATH one login-shell run reports: `shell` `flags` -c "printf '__QB_PATH__%s__QB_PATH__'
// \"$PATH\"", output read until its end or `limit`; the text between the first two markers.
// Nothing when the shell cannot start, is still running at the limit, or prints no markers.
// The shell's whole process group is killed afterwards (a daemon its profile left behind holds
// no reader up); a program that ended but left its output open is read until the limit.
std::optional<std::string> probe_login_path(const std::string& shell, const std::vector<std::string>& flags,
                                            std::chrono::milliseconds limit);

// The folders where agent tools install themselves: /opt/homebrew/bin, /usr/local/bin, then
// `home` joined with .local/bin, .claude/local, .toolbox/bin, .bun/bin, .npm-global/bin.
std::vector<std::string> extra_path_folders(const std::filesystem::path& home);

// `name` on the search path `path` (":"-separated): the first folder holding an executable
// regular file of that name. A name holding "/" is that path itself, searched nowhere. Never
// fails; nothing when not found.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path);

// The folder a start runs in: `folder` when it is an existing directory, else $HOME, else "/".
std::filesystem::path start_folder(const std::filesystem::path& folder);

// The shell of shell tabs and custom commands: $SHELL when it names an existing file, else
// default_shell().
std::filesystem::path shell_program();
// The account's login shell (from the user database) when it names an existing file, else /bin/sh.
std::filesystem::path default_shell();
// A shell tab's arguments: {"-l"}.
std::vector<std::string> shell_args();
// A custom command's arguments: {"-l", "-c", command}.
std::vector<std::string> command_args(std::string_view command);

}  // namespace qb::session::live
