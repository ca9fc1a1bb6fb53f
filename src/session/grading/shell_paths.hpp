// The files a shell command line reads, changes or writes, and the folder the shell stands in
// after it, read from the text alone (nothing runs). Shallow on purpose: a fixed table of
// well-known commands plus redirections; what can't be read with confidence gives no path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qb::session::grading {

struct ShellTouch {
  std::filesystem::path path;  // the working folder joined with the word; not normalised
  std::string kind;            // "read", "edited" or "written"
  bool operator==(const ShellTouch&) const = default;
};

struct ShellPaths {
  std::vector<ShellTouch> touched;
  std::filesystem::path cwd;  // the folder after the line's `cd`s
};

// With `collect` false only `cd` is followed and nothing is collected. Every path passed the
// existence test of its kind; none names a folder.
ShellPaths shell_command_paths(const std::string& command, const std::filesystem::path& cwd, bool collect);

// The folder after `command`, started in `cwd`; the line is read only when it holds "cd".
std::filesystem::path cwd_after_shell_command(const std::string& command, const std::filesystem::path& cwd);

}  // namespace qb::session::grading
