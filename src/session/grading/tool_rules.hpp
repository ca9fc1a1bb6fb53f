// The risk rules for one tool call of a coding agent: what the call does (a ToolAction), and the
// grade, reason and signature it gets, or a refusal. Pure apart from looking for a `.git` entry
// and resolving the links of paths that exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/fs/read_paths.hpp"
#include "session/grading/grades.hpp"

namespace qb::session::grading {

namespace action {
struct Shell { std::string command; };
struct Read {
  std::filesystem::path path;
  std::string glob = {};  // a search's filter: the files below `path` it reads
};
struct Edit { std::filesystem::path path; };
struct Delete { std::filesystem::path path; };
struct Fetch { std::string target; };  // the URL or the search query
struct Mcp { std::string server, tool; };
struct Other { std::string name; };
}  // namespace action

using ToolAction = std::variant<action::Shell, action::Read, action::Edit, action::Delete, action::Fetch,
                                action::Mcp, action::Other>;

struct RiskRating {
  std::string signature;  // the kind of call; the user's answers are learned under it
  Grade grade = Grade::G0;
  std::string reason;  // one line for the user
  bool operator==(const RiskRating&) const = default;
};

// A call the rules refuse outright.
struct Refusal {
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

using RuleOutcome = std::variant<RiskRating, Refusal>;

// What the call does, from the tool's name and input (agent-protocol inputs carry `_kind` and
// `_locations`). Paths are resolved against `folder`.
ToolAction tool_action(const std::string& name, const nlohmann::json& input, const std::filesystem::path& folder);

// The first text of "file_path", "path", "notebook_path", then `_locations`[0].path.
std::optional<std::string> tool_path(const nlohmann::json& input);




// Where a file lies and what type it is: "src/*.rs", "*.md", "*".
std::string path_pattern(const std::filesystem::path& folder, const std::filesystem::path& path);


// Agent and Quillbarrow settings (the data folder in use among them, wherever it is), keys,
// memory and git internals.
bool is_protected(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// Rates one call. Paths are rated as given and with the links of their existing part resolved;
// the worse of the two counts, the signature stays the one of the path as given.
RuleOutcome classify_tool_call(const ToolAction& action, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home);
// The same, with whether `folder` or a folder above it holds a `.git` entry already known.
RuleOutcome classify_tool_call(const ToolAction& action, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home, bool folder_has_git);

// Whether `folder` or a folder above it holds a `.git` entry.
bool git_above(const std::filesystem::path& folder);

// The user's home folder from HOME, or nothing.
std::optional<std::filesystem::path> home_folder();

}  // namespace qb::session::grading
