// The ignore files of a git repository that live outside its working tree: its info/exclude
// and the user's global excludes file (core.excludesFile). Git's config files are read here
// directly, for that one key, so that a walk runs no git process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The repository's ignore files besides its .gitignore files, in the order git applies them
// (a later file takes precedence): the global excludes file when `global`, then info/exclude.
// `top` is the folder holding `.git`, a folder or a file naming one ("gitdir: ..."); a linked
// worktree's exclude file is its main repository's (the "commondir" file). The files may not
// exist. Empty when `.git` names no git folder.
//
// The global excludes file is core.excludesFile from the system config (/etc/gitconfig unless
// GIT_CONFIG_NOSYSTEM), the global config (GIT_CONFIG_GLOBAL, else $XDG_CONFIG_HOME/git/config
// and ~/.gitconfig) and the repository's config, the last one set winning; "~/" at its start
// means $HOME and a relative path is taken from `top`. Unset, it is $XDG_CONFIG_HOME/git/ignore
// ($HOME/.config/git/ignore when XDG_CONFIG_HOME is unset or empty). Config includes are not
// followed.
std::vector<std::filesystem::path> repository_exclude_files(const std::filesystem::path& top, bool global);

// The last value given to `key` ("section.name", no subsection; names in any case) in the text
// of a git config file, in git's syntax: "[section]" headers (a variable may follow on the same
// line), '#' and ';' comments, double quotes, the escapes \\ \" \n \t \b and a backslash before a
// line end; outside quotes each white-space character becomes a space, and leading and trailing
// ones go. A name without "=" gives no value; a malformed line ends the reading there (git
// refuses such a file), the values found before it counting.
std::optional<std::string> git_config_value(std::string_view text, std::string_view key);

}  // namespace qb
