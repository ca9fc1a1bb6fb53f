/*
 * Decides whether a folder is trusted and lists the agents described by Markdown files in the
 * user's and the plugins' folders. folder_is_trusted brings the folder into one comparable form,
 * tries the application's own list and then falls back on Claude's state file. claude_agents
 * gathers what read_agent_folder finds in the different folders, then sorts it and drops
 * neighbours of the same name. Both sides read JSON through read_json_file, where a missing or
 * malformed file counts as no information, which for trust means no.
 */
#include "session/agents/claude/trust.hpp"

#include <algorithm>

#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/config_dir.hpp"

namespace qb::session::agents::claude {

namespace fs = std::filesystem;

namespace {

// The folder as trust compares it: canonical, or as given when that fails.
fs::path trust_form(const fs::path& folder) {
  std::error_code ec;
  // Resolves symbolic links and "..", so a link is judged by the folder it leads to. It fails for
  // a folder that does not exist, which is then compared as given.
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder : canonical;
}

std::optional<Json> read_json_file(const fs::path& path) {
  try {
    std::optional<std::string> text = read_file_if_exists(path);
    if (!text) return std::nullopt;
    // Strict parsing throws on malformed text, and the handler below turns that into the same
    // empty result as a missing file.
    return parse_json_strict(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool claude_trusts(const fs::path& folder) {
  std::optional<fs::path> state_file = claude_state_file();
  if (!state_file) return false;
  std::optional<Json> state = read_json_file(*state_file);
  if (!state || !state->is_object()) return false;
  auto projects = state->find("projects");
  if (projects == state->end() || !projects->is_object()) return false;
  // Trust given to a parent covers what lies below it: for /work/app/src the keys "/work/app/src",
  // "/work/app", "/work" and "/" are tried in turn. An entry that is not accepted does not stop
  // the walk. It ends where a path is its own parent, the root or, for a relative path, the empty
  // path.
  for (fs::path at = folder;; at = at.parent_path()) {
    auto project = projects->find(at.string());
    if (project != projects->end() && project->is_object()) {
      auto accepted = project->find("hasTrustDialogAccepted");
      if (accepted != project->end() && accepted->is_boolean() && accepted->get<bool>()) return true;
    }
    if (at == at.parent_path()) return false;
  }
}


// A front-matter value: trimmed, then without any quote characters at either end.
std::string_view matter_value(std::string_view value) {
  // Trimmed before the quotes are removed, so spaces inside the quotes stay part of the value.
  value = trim_white_space(value);
  size_t start = value.find_first_not_of("'\"");
  if (start == std::string_view::npos) return {};
  return value.substr(start, value.find_last_not_of("'\"") - start + 1);
}

}  // namespace

bool folder_is_trusted(const model::TrustedFolders& trusted, const fs::path& folder) {
  const fs::path form = trust_form(folder);
  for (const std::string& listed : trusted.folders) {
    // The listed folders are compared as stored, without being resolved again, so this relies on
    // their having been saved in canonical form.
    if (path_inside(form, fs::path(listed))) return true;
  }
  return claude_trusts(form);
}

void remember_trusted_folder(model::TrustedFolders& trusted, const fs::path& folder) {
  // The record and its file belong to the session state; it canonicalises the same way.
  model::add_trusted_folder(trusted, folder);
}

Json serialize_claude_agent(const ClaudeAgent& agent) {
  return Json{{"name", agent.name}, {"description", agent.description}, {"source", agent.source}};
}

// The JSON library finds this overload by argument-dependent lookup, which lets an agent, or a
// vector of them, convert to Json directly.
void to_json(Json& out, const ClaudeAgent& agent) { out = serialize_claude_agent(agent); }

std::vector<ClaudeAgent> read_agent_folder(const fs::path& folder, const std::optional<std::string>& plugin) {
  std::vector<ClaudeAgent> agents;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return agents;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".md") continue;
    std::string text;
    try {
      text = read_file(path);
    } catch (const std::exception&) {
      continue;
    }
    if (!is_utf8(text)) continue;
    ClaudeAgent agent;
    // The file name is the default: "reviewer.md" is called "reviewer" unless its front matter has
    // a name that is not empty.
    agent.name = path.stem().string();
    std::vector<std::string_view> lines = split_lines(text);
    if (!lines.empty() && trim_white_space(lines.front()) == "---") {
      // Starts after the opening "---" and stops at the closing one; without a closing one it runs
      // to the end of the text.
      for (size_t i = 1; i < lines.size() && trim_white_space(lines[i]) != "---"; ++i) {
        // Splitting at the first colon keeps later ones in the value: "description: Use when:
        // tests fail" gives "Use when: tests fail".
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim_white_space(lines[i].substr(0, colon));
        std::string_view value = matter_value(lines[i].substr(colon + 1));
        if (value.empty()) continue;
        if (key == "name") agent.name = value;
        else if (key == "description") agent.description = value;
      }
    }
    if (agent.name.empty()) continue;
    if (plugin) {
      // The prefix keeps agents of different plugins apart: "reviewer" from the plugin "tools"
      // becomes "tools:reviewer".
      agent.name = *plugin + ":" + agent.name;
      agent.source = *plugin;
    } else {
      agent.source = "user";
    }
    agents.push_back(std::move(agent));
  }
  return agents;
}

std::vector<ClaudeAgent> claude_agents() {
  std::optional<fs::path> config = claude_config_dir();
  if (!config) return {};
  std::vector<ClaudeAgent> agents = read_agent_folder(*config / "agents", std::nullopt);
  std::optional<Json> registry = read_json_file(*config / "plugins" / "installed_plugins.json");
  if (registry && registry->is_object()) {
    auto plugins = registry->find("plugins");
    if (plugins != registry->end() && plugins->is_object()) {
      for (const auto& [key, installs] : plugins->items()) {
        if (!installs.is_array()) continue;
        // Keeps the part before "@", so "tools@market" gives "tools"; a key without "@" is used
        // whole, as substr accepts npos.
        const std::string name = key.substr(0, key.find('@'));
        for (const Json& install : installs) {
          auto path = install.is_object() ? install.find("installPath") : install.end();
          if (!install.is_object() || path == install.end() || !path->is_string()) continue;
          for (ClaudeAgent& agent : read_agent_folder(fs::path(path->get<std::string>()) / "agents", name)) {
            agents.push_back(std::move(agent));
          }
        }
      }
    }
  }
  // User agents were added first, and a stable sort keeps that order among names that are equal
  // once lower-cased.
  std::stable_sort(agents.begin(), agents.end(),
                   [](const ClaudeAgent& a, const ClaudeAgent& b) { return lower_full(a.name) < lower_full(b.name); });
  // Of neighbours with exactly the same name the first stays, for example when a plugin has two
  // installs holding the same agent. Names that differ in case are both kept.
  agents.erase(std::unique(agents.begin(), agents.end(),
                           [](const ClaudeAgent& a, const ClaudeAgent& b) { return a.name == b.name; }),
               agents.end());
  return agents;
}

}  // namespace qb::session::agents::claude
