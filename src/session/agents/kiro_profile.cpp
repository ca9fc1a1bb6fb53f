/*
 * Builds an agent profile as JSON from instructions and a server list, stores it in a folder,
 * converts one stored earlier, and extends lists of launch words. build_kiro_profile composes the
 * server and hook entries in memory and leaves the disk alone; save_kiro_profile does the writing,
 * also for migrate_kiro_profile, so built and migrated profiles share one file name and text
 * format. The functions on launch words copy their input and append at the end, so the caller's
 * words keep their order.
 */
#include "session/agents/kiro_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/text/text.hpp"
#include "session/agents/agent_files.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;

namespace {

// Serves as the profile's name, as the server name build_kiro_profile looks for and as the value
// given to "--agent". The file name, hook names and tool matches spell the word out themselves, so
// a rename has to touch those too.
constexpr std::string_view kProfileName = "quillbarrow";
constexpr std::string_view kFormerName = "wendlemoor";

// The "=" is added before the prefix test so that a longer flag with the same beginning does not
// count: for "--trust-tools", "--trust-tools=read" is a match and "--trust-toolset" is not.
bool flag_present(const std::vector<std::string>& words, std::string_view flag) {
  const std::string with_value = fmt::format("{}=", flag);
  return std::ranges::any_of(words, [&](const std::string& w) { return w == flag || w.starts_with(with_value); });
}

}  // namespace

std::optional<fs::path> kiro_agents_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / ".kiro/agents";
}

// The program goes into a shell command as it stands, so the caller must have quoted it;
// build_kiro_profile does so with shell_quote.
Json kiro_hook_entries(std::string_view quoted_program) {
  // Columns are hook name, Kiro trigger and the event word of the command. SessionStart and
  // PostCompact share "session-start", so compaction runs the same command as a new session.
  static constexpr std::string_view kHooks[][3] = {
      {"quillbarrow-recall", "SessionStart", "session-start"},
      {"quillbarrow-task-recall", "UserPromptSubmit", "prompt"},
      {"quillbarrow-recall-after-compact", "PostCompact", "session-start"},
  };
  Json hooks = Json::array();
  for (const auto& [name, trigger, event] : kHooks) {
    hooks.push_back({{"action",
                      {{"command", fmt::format("{} memory hook {} --plain", quoted_program, event)}, {"type", "command"}}},
                     {"name", name},
                     {"trigger", trigger}});
  }
  return hooks;
}

std::pair<std::string, Json> kiro_mcp_entry(const live::McpServer& server) {
  return {server.name, {{"args", server.args}, {"command", server.command}, {"env", {{"QB_AGENT_ENGINE", "kiro"}}}}};
}

Json build_kiro_profile(std::string_view instructions, const std::vector<live::McpServer>& servers) {
  // The first server with the product's name supplies the hook command. Without one, "hooks" is an
  // empty array and "permissions" is left out altogether.
  auto product = std::ranges::find(servers, kProfileName, &live::McpServer::name);
  Json mcp = Json::object();
  for (const live::McpServer& server : servers) {
    auto [name, entry] = kiro_mcp_entry(server);
    // The map is keyed by name, so a later server of the same name replaces the earlier entry.
    mcp[name] = std::move(entry);
  }
  Json profile = {
      {"name", kProfileName},
      {"description",
       "Kiro with Quillbarrow's learning memory: what worked and failed on this project, recalled each session."},
      {"prompt", instructions},
      {"tools", Json::array({"*"})},
      {"includeMcpJson", true},
      {"mcpServers", std::move(mcp)},
      {"hooks", product == servers.end() ? Json::array() : kiro_hook_entries(shell_quote(product->command))},
  };
  // The matches have the form server/tool, so the rule has a meaning just when the product's own
  // server is in the profile.
  if (product != servers.end()) {
    Json rule = {{"capability", "mcp"},
                 {"effect", "allow"},
                 {"match",
                  {"quillbarrow/memory_record", "quillbarrow/memory_search", "quillbarrow/library_search",
                   "quillbarrow/library_read", "quillbarrow/library_list"}}};
    profile["permissions"] = {{"rules", Json::array({rule})}};
  }
  return profile;
}

fs::path save_kiro_profile(const fs::path& folder, const Json& profile) {
  const fs::path path = folder / "quillbarrow.json";
  write_if_changed(path, agent_json_text(profile));
  return path;
}

// Edits the parsed profile in place, then compares it with a copy to decide on writing. The
// server, permission and hook steps are independent, and each checks the shape of what it edits,
// so members of an unexpected type stay as they are.
bool migrate_kiro_profile(const fs::path& folder) {
  const fs::path path = folder / "quillbarrow.json";
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return false;
  }
  // Tested before the strict parse, so a file that is not UTF-8 gives false instead of the parse
  // error.
  if (!is_utf8(text)) return false;
  Json profile = with_context(fmt::format("parse {}", path.string()), [&] { return parse_json_strict(text); });
  // Values are compared, not text: a file that differs in layout alone is not rewritten.
  const Json before = profile;

  if (profile.is_object()) {
    auto mcp = profile.find("mcpServers");
    if (mcp != profile.end() && mcp->is_object() && mcp->contains(kFormerName)) {
      // The move leaves an emptied value under the old key, so the erase has to follow.
      Json server = std::move((*mcp)[std::string(kFormerName)]);
      mcp->erase(std::string(kFormerName));
      if (server.is_object()) {
        if (auto command = server.find("command"); command != server.end() && command->is_string()) {
          std::string c = command->get<std::string>();
          // The slash belongs to the suffix: "/opt/bin/wm" becomes "/opt/bin/qb", while
          // "/opt/bin/swm" stays.
          if (c.ends_with("/wm")) c.replace(c.size() - 3, 3, "/qb");
          *command = c;
        }
        if (auto env = server.find("env"); env != server.end() && env->is_object()) {
          // The list of keys is made once, before the loop body erases from and adds to the object
          // it was taken from.
          for (const std::string& key : legacy_env_keys(*env)) {
            Json value = std::move((*env)[key]);
            env->erase(key);
            std::string current = *app_env_name(key);
            // A value already set under the current name wins; the old one is dropped.
            if (!env->contains(current)) (*env)[current] = std::move(value);
          }
        }
      }
      // Same rule for the whole server: an existing current entry is kept, and the former one is
      // gone since the erase above.
      if (!mcp->contains(kProfileName)) (*mcp)[std::string(kProfileName)] = std::move(server);
    }
    const Json::json_pointer rules_at("/permissions/rules");
    // The contains test must come first, because operator[] with a pointer would create the
    // missing members and make the profile differ from its copy.
    if (profile.contains(rules_at) && profile[rules_at].is_array()) {
      for (Json& rule : profile[rules_at]) {
        if (!rule.is_object() || !rule.contains("match") || !rule["match"].is_array()) continue;
        for (Json& match : rule["match"]) {
          if (match.is_string() && match.get<std::string>().starts_with("wendlemoor/")) {
            // 11 is the length of "wendlemoor/", so "wendlemoor/memory_search" becomes
            // "quillbarrow/memory_search".
            match = "quillbarrow/" + match.get<std::string>().substr(11);
          }
        }
      }
    }
    if (auto hooks = profile.find("hooks"); hooks != profile.end() && hooks->is_array()) {
      const Json::json_pointer command_at("/action/command");
      // The closing quote is part of the pattern, which ties it to the end of a quoted program
      // path: "'/opt/bin/wm' memory hook prompt --plain" changes, an unquoted path does not.
      constexpr std::string_view kOld = "/wm' memory hook ", kNew = "/qb' memory hook ";
      for (Json& hook : *hooks) {
        if (!hook.is_object() || !hook.contains(command_at) || !hook[command_at].is_string()) continue;
        std::string command = hook[command_at].get<std::string>();
        if (size_t at = command.find(kOld); at != std::string::npos) {
          command.replace(at, kOld.size(), kNew);
          hook[command_at] = command;
        }
      }
    }
  }
  if (profile == before) return false;
  save_kiro_profile(folder, profile);
  return true;
}

// The two flags are decided separately: {"chat", "--trust-tools=read"} under yolo gains
// "--trust-workspace" alone, so a narrower choice of tools is not widened.
std::vector<std::string> kiro_trust_args(const std::vector<std::string>& words, bool yolo) {
  std::vector<std::string> out = words;
  if (!yolo) return out;
  const bool trusted = flag_present(words, "--trust-all-tools") || flag_present(words, "-a") ||
                       flag_present(words, "--trust-tools");
  if (!trusted) out.emplace_back("--trust-all-tools");
  if (!flag_present(words, "--trust-workspace")) out.emplace_back("--trust-workspace");
  return out;
}

std::vector<std::string> with_kiro_agent_flag(const std::vector<std::string>& words) {
  std::vector<std::string> out = words;
  const bool named = std::ranges::any_of(words, [](const std::string& w) {
    return w == "--agent" || (w.size() > 7 && w.starts_with("--agent="));
  });
  if (!named) {
    out.emplace_back("--agent");
    out.emplace_back(kProfileName);
  }
  return out;
}

std::vector<std::string> kiro_resume_args(const std::vector<std::string>& words,
                                          const std::optional<std::string>& engine_session) {
  std::vector<std::string> out = words;
  const bool chosen = std::ranges::any_of(words, [](const std::string& w) {
    return w == "-r" || w == "--resume" || w == "--resume-picker" || w.starts_with("--resume-id");
  });
  // A resume choice among the words takes precedence over the known session.
  if (!chosen && engine_session) {
    out.emplace_back("--resume-id");
    out.push_back(*engine_session);
  }
  return out;
}

}  // namespace qb::session::agents
