// Projects: the folder name a learning carries, the repository identity read from git's own
// files, and which folder names belong to one repository.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

// What the hooks read of an agent's hook payload. cwd comes first: project identity reads only it.
struct HookInput {
  std::optional<std::string> cwd;
  std::string session_id;  // empty when the payload gave none
  std::optional<std::string> transcript_path;
  std::optional<std::string> prompt;
  std::optional<std::string> source;  // why the session started; "startup" for a fresh one
};

// The last component of the nearest folder at or above `dir` that holds ".git" (else of `dir`
// itself); "home" for a path without a last component.
std::string project_of_dir(const std::filesystem::path& dir);
// The hook's cwd, else the current folder, else "/".
std::filesystem::path hook_cwd(const HookInput& input);
// project_of_dir of the hook folder; outside any git tree, of CLAUDE_PROJECT_DIR when set.
std::string hook_project(const HookInput& input);
// "host/owner/repo" in lower case from a remote URL or scp-like address; nothing for local paths.
std::optional<std::string> repo_from_url(std::string_view url);
// The part after the last "/".
std::string_view repo_short(std::string_view repo);

// Records (folder name, origin repository) for the git tree holding `dir`; nothing without one.
void register_project(ledger::Ledger& ledger, const std::filesystem::path& dir);
// The name itself and every name and short name sharing a repository with it, sorted.
std::set<std::string> related_projects(ledger::Ledger& ledger, std::string_view name);
// repo -> names.
std::map<std::string, std::set<std::string>> all_projects(ledger::Ledger& ledger);
// Registers the folders of all known sessions, once per ledger.
void backfill_projects(ledger::Ledger& ledger);

}  // namespace qb::memory::ledger
