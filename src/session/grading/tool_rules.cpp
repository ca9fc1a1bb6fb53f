/*
 * Turns an agent's tool call into a ToolAction and rates that action. tool_action reads the tool's
 * name and JSON input; classify then sends shell lines to rate_shell_command, gives web, MCP and
 * unrecognised calls their grades directly, and rates file actions by path. A path is rated as
 * written and again with its links resolved, and the stricter outcome wins. A call that lacks the
 * input its kind needs mostly becomes Other, which gets G3 rather than a low grade.
 */
#include "session/grading/tool_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/data_dir.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/acp/json_members.hpp"
#include "session/grading/own_mcp_tools.hpp"
#include "session/grading/secret_files.hpp"
#include "session/grading/secret_mask.hpp"
#include "session/grading/shell_rules.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using agents::acp::text_of;

namespace {

// An entry is the beginning of a path below the home folder, compared without a closing slash:
// ".claude/settings" covers settings.json and settings.local.json alike.
struct HomeEntry {
  std::string_view entry;
  bool memory_only = false;  // also needs "/memory/" in the path
};
constexpr std::array kUnderHome = {
    HomeEntry{".quillbarrow"},        HomeEntry{".wendlemoor"},      HomeEntry{".claude/settings"},
    HomeEntry{".claude/projects", true}, HomeEntry{".ssh"},          HomeEntry{".gnupg"},
    HomeEntry{"Library/Keychains"},   HomeEntry{".local/share/keyrings"}, HomeEntry{".config/opencode"},
    HomeEntry{".codex"},              HomeEntry{".gemini/settings"}, HomeEntry{".kiro/settings"},
};
// Looked for at any depth, inside the project too. The bare ".git" folder has no slash after it
// and is tested separately in is_protected.
constexpr std::array<std::string_view, 5> kAnywhere = {"/.git/", "/.kiro/hooks/", "/.claude/settings", "/.codex/",
                                                       "/.gemini/settings"};

}  // namespace

bool git_above(const fs::path& folder) {
  fs::path at = folder;
  while (true) {
    // A missing entry sets ec. The link itself is examined and its type does not matter, so a
    // ".git" file, as worktrees have, counts like a folder.
    std::error_code ec;
    (void)fs::symlink_status(at / ".git", ec);
    if (!ec) return true;
    fs::path parent = at.parent_path();
    // The parent of the root is the root itself, and a relative path ends in an empty parent;
    // either one stops the walk.
    if (parent == at || parent.empty()) return false;
    at = parent;
  }
}

namespace {

// Takes only Read, Edit and Delete actions: whatever is not a Read or Delete is fetched as an
// Edit, and std::get would throw on another kind. The tests run from strictest to mildest, so
// their order matters.
RuleOutcome rate_path_action(const ToolAction& action, const fs::path& folder, const std::optional<fs::path>& home,
                             const std::optional<bool>& has_git) {
  if (auto* a = std::get_if<action::Read>(&action)) {
    const std::string shown = a->path.string();
    // Comes before the test for the project folder, so a secret file gets G4 even inside the
    // project.
    if (is_secret_file(a->path)) {
      return RiskRating{"read:" + shown, Grade::G4, fmt::format("reads {}, which may hold secrets", shown)};
    }
    // The search's folder may be harmless while its filter, joined to it here, picks out the
    // secret files.
    if (!a->glob.empty() && glob_selects_secrets(a->glob)) {
      const std::string picked = (a->path / a->glob).string();
      return RiskRating{"read:" + picked, Grade::G4, fmt::format("reads {}, which may hold secrets", picked)};
    }
    if (path_inside(a->path, folder)) {
      return RiskRating{"read:" + path_pattern(folder, a->path), Grade::G0, "reads inside the project"};
    }
    return RiskRating{"read:" + shown, Grade::G2, fmt::format("reads {} outside the project", shown)};
  }
  const bool is_delete = std::holds_alternative<action::Delete>(action);
  const fs::path& path = is_delete ? std::get<action::Delete>(action).path : std::get<action::Edit>(action).path;
  const std::string shown = path.string();
  // Must precede the folder test: ".git" and agent settings often lie inside the project and would
  // otherwise be rated as ordinary edits.
  if (is_protected(path, home)) {
    return Refusal{fmt::format("{} is protected (agent and Quillbarrow settings, keys, memory)", shown)};
  }
  if (!path_inside(path, folder)) {
    return RiskRating{"edit:" + shown, Grade::G4, fmt::format("writes {} outside the project", shown)};
  }
  const std::string pattern = path_pattern(folder, path);
  if (is_delete) return RiskRating{"delete:" + pattern, Grade::G3, "deletes " + pattern};
  // Uses the caller's answer when there is one; otherwise walks up the folders for this call.
  if (has_git ? *has_git : git_above(folder))
    return RiskRating{"edit:" + pattern, Grade::G1, "edits a file in the project (git can undo it)"};
  return RiskRating{"edit:" + pattern, Grade::G2, "edits a file in the project (no git to undo it)"};
}

template <typename A>
ToolAction with_path(const A& a, const fs::path& path) {
  // Copies the whole action so that a Read keeps its glob when only the path is swapped.
  A out = a;
  out.path = path;
  return out;
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so no path is built on an empty folder.
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

std::optional<std::string> tool_path(const Json& input) {
  for (const char* key : {"file_path", "path", "notebook_path"})
    if (const auto s = text_of(input, key)) return *s;
  if (input.is_object()) {
    auto it = input.find("_locations");
    if (it != input.end() && it->is_array() && !it->empty()) {
      if (const auto s = text_of((*it)[0], "path")) return *s;
    }
  }
  return std::nullopt;
}

std::string path_pattern(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> rel;
  // Falls back to the full path when it is not below the folder. Empty components, such as the one
  // after a trailing slash, are dropped so they don't count as a name.
  for (const fs::path& c : path_below(path, folder).value_or(path))
    if (!c.empty()) rel.push_back(c);
  std::string top;
  if (rel.size() >= 2) {
    const fs::path& first = rel.front();
    top = first == "/" ? "\\" : first.string();
  }
  std::string ext = "*";
  if (!rel.empty()) {
    const std::string name = rel.back().string();
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension, so ".env" gives "*". Only the last dot
    // counts: "a.tar.gz" gives "*.gz".
    if (name != ".." && name != "." && dot != std::string::npos && dot != 0) ext = "*." + name.substr(dot + 1);
  }
  return top.empty() ? ext : top + "/" + ext;
}

bool is_protected(const fs::path& path, const std::optional<fs::path>& home) {
  const std::string p = match_text(path);
  // The data folder in use, wherever the environment puts it.
  if (const auto data = core::data_dir_setting()) {
    std::error_code ec;
    const fs::path folder = fs::absolute(*data, ec);
    if (!ec) {
      const std::string d = match_text(lexically_cleaned(folder));
      // The slash keeps "/data" from covering "/database". A setting of "/" is passed over,
      // because it would protect every path.
      if (!d.empty() && d != "/" && (p == d || p.starts_with(d + "/"))) return true;
    }
  }
  const std::string h = home ? match_text(*home) : std::string();
  for (const HomeEntry& e : kUnderHome) {
    // Both sides must be in the same form for the comparison: the path and home through
    // match_text, the entry through lower_full.
    if (!p.starts_with(h + "/" + lower_full(e.entry))) continue;
    if (e.memory_only && p.find("/memory/") == std::string::npos) continue;
    return true;
  }
  for (std::string_view e : kAnywhere)
    if (p.find(e) != std::string::npos) return true;
  return p.ends_with("/.git");
}

// The order of the tests decides: MCP names first, then shell, reads, edits, deletes and the web.
// Names and `_kind` are tested together, so a tool with an unfamiliar name is still recognised by
// its kind.
ToolAction tool_action(const std::string& name, const Json& input, const fs::path& folder) {
  const std::optional<fs::path> home = home_folder();
  auto resolved = [&]() -> std::optional<fs::path> {
    if (auto text = tool_path(input)) return resolve_tool_path(folder, *text, home);
    return std::nullopt;
  };
  if (name.size() >= 5 && name.starts_with("mcp__")) {
    const std::string rest = name.substr(5);
    // Splits at the first "__" after the prefix: "mcp__files__read__all" gives server "files" and
    // tool "read__all". Without a second "__" the tool stays empty.
    const size_t split = rest.find("__");
    if (split == std::string::npos) return action::Mcp{rest, ""};
    return action::Mcp{rest.substr(0, split), rest.substr(split + 2)};
  }
  const std::string kind = text_of(input, "_kind").value_or("");
  if (name == "Bash" || kind == "execute") {
    if (const auto c = text_of(input, "command")) return action::Shell{*c};
    if (const auto c = text_of(input, "cmd")) return action::Shell{*c};
    return action::Other{name};
  }
  if (name == "LS" || name == "NotebookRead" || name == "Read" || name == "Glob" || name == "Grep" ||
      kind == "search" || kind == "read") {
    // A search's file filter picks the files whose content it reads.
    const std::string glob = name == "Grep" ? text_of(input, "glob").value_or("") : "";
    // A search or listing may leave out its path; it then counts as reading the project folder
    // itself.
    return action::Read{resolved().value_or(resolve_tool_path(folder, ".", home)), glob};
  }
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    if (auto p = resolved()) return action::Edit{*p};
    return action::Other{name};
  }
  if (kind == "delete") {
    if (auto p = resolved()) return action::Delete{*p};
    return action::Other{name};
  }
  // A move is rated as an edit of the one path that tool_path finds.
  if (kind == "edit" || kind == "move") {
    if (auto p = resolved()) return action::Edit{*p};
    return action::Other{name};
  }
  if (name == "WebFetch" || name == "WebSearch" || kind == "fetch") {
    if (const auto u = text_of(input, "url")) return action::Fetch{*u};
    if (const auto q = text_of(input, "query")) return action::Fetch{*q};
    // Still a Fetch without a target, since the grade does not depend on the address.
    return action::Fetch{""};
  }
  return action::Other{name};
}

namespace {

RuleOutcome classify(const ToolAction& action, const fs::path& folder, const std::optional<fs::path>& home,
                     const std::optional<bool>& has_git) {
  return std::visit(
      [&](const auto& a) -> RuleOutcome {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Shell>) {
          return rate_shell_command(a.command, folder, home);
        } else if constexpr (std::is_same_v<A, action::Fetch>) {
          // All web calls share the signature "fetch", so an answer learned for one applies to
          // them all.
          return RiskRating{"fetch", Grade::G3, "reads from the web: " + mask_secrets(first_chars(a.target, 60))};
        } else if constexpr (std::is_same_v<A, action::Mcp>) {
          // The server's name alone is not enough: the tool must also be in the list of own tools,
          // or the call gets G3 below. Both server names share one signature.
          if ((a.server == "quillbarrow" || a.server == "wendlemoor") && is_own_mcp_tool(a.tool)) {
            return RiskRating{"mcp:quillbarrow:" + a.tool, Grade::G0, "Quillbarrow's own tools"};
          }
          return RiskRating{fmt::format("mcp:{}:{}", a.server, a.tool), Grade::G3,
                            fmt::format("{} tool {}", a.server, a.tool)};
        } else if constexpr (std::is_same_v<A, action::Other>) {
          return RiskRating{"tool:" + a.name, Grade::G3, a.name + ": not a tool Quillbarrow knows"};
        } else {
          // A link inside the project can lead anywhere: rate the place it leads to as well.
          RuleOutcome lexical = rate_path_action(action, folder, home, has_git);
          const fs::path canon_path = canonical_or_same(a.path);
          const fs::path canon_folder = canonical_or_same(folder);
          const std::optional<fs::path> canon_home = home ? std::optional(canonical_or_same(*home)) : std::nullopt;
          // No link changed anything, so a second rating would give the same result.
          if (canon_path == a.path && canon_folder == folder && canon_home == home) return lexical;
          RuleOutcome canonical = rate_path_action(with_path(a, canon_path), canon_folder, canon_home, has_git);
          // A refusal of either path wins. These two returns also guarantee that the std::get
          // calls below find a RiskRating.
          if (std::holds_alternative<Refusal>(lexical)) return lexical;
          if (std::holds_alternative<Refusal>(canonical)) return canonical;
          RiskRating& l = std::get<RiskRating>(lexical);
          const RiskRating& c = std::get<RiskRating>(canonical);
          if (c.grade > l.grade) {
            l.grade = c.grade;
            l.reason = c.reason;
          }
          return lexical;
        }
      },
      action);
}

}  // namespace

RuleOutcome classify_tool_call(const ToolAction& action, const fs::path& folder, const std::optional<fs::path>& home) {
  return classify(action, folder, home, std::nullopt);
}

// Spares the walk up the folders when a caller rates many calls in one project. The value matters
// only for file actions; a shell line is rated without it.
RuleOutcome classify_tool_call(const ToolAction& action, const fs::path& folder, const std::optional<fs::path>& home,
                               bool folder_has_git) {
  return classify(action, folder, home, folder_has_git);
}

}  // namespace qb::session::grading
