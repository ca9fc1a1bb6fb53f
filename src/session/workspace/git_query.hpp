// Asking git about a session's files: a bounded, best-effort question that never changes the
// repository, the lookup of a file's repository, and the small text forms git and the web UI
// share. Nothing here reports an error: a missing git, a failed or hung run gives no answer.
//
// Every question runs with git's optional locks off, the repository's file-system monitor and
// hooks switched off (a repository's config must not be able to run a program of its choice
// when a folder is merely looked at), pathspecs taken as plain names, and no prompts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::workspace {

// The longest diff or file text shown, in bytes.
inline constexpr size_t kMaxShownText = 524288;
// How long one question may take.
inline constexpr std::chrono::milliseconds kGitQueryLimit{10000};

// git's standard output for `args` run in `folder`, or nothing: git not found (looked up once per
// process on the agents' search path), not started, killed after kGitQueryLimit, or an exit status
// other than 0 and `accepted`.
std::optional<std::string> query_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                     const std::vector<int>& accepted = {});
// The same with a given git program and limit.
std::optional<std::string> query_git_with(const std::filesystem::path& git, const std::filesystem::path& folder,
                                          const std::vector<std::string>& args, const std::vector<int>& accepted,
                                          std::chrono::milliseconds limit);
// The command line of a question (without the program): the safety switches, "-C", `folder`, `args`.
std::vector<std::string> git_query_args(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The nearest ancestor of `path` (its parent first) holding an entry named ".git", a folder or a
// file (links followed); nothing outside every repository.
std::optional<std::filesystem::path> repo_root(const std::filesystem::path& path);

// The path as text in the "/" form git and the web UI use (the platform's own form here).
std::string slash_path(const std::filesystem::path& path);

// The output as text (invalid UTF-8 replaced), or nothing when it is empty or white space only.
std::optional<std::string> git_text(std::string_view output);

struct CappedText {
  std::string text;
  bool truncated = false;
};
// At most kMaxShownText bytes, cut at a character boundary.
CappedText cap_text(std::string text);

// The entries of `status --porcelain=v1 -z`: path → two-letter code, the old path of a rename or
// copy skipped, a later entry for a path winning. With `strip_slashes`, trailing "/" of a path go.
std::map<std::string, std::string> parse_porcelain(std::string_view output, bool strip_slashes);

}  // namespace qb::session::workspace
