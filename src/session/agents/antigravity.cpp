/*
 * Prepares Antigravity's configuration folder so that it starts with the product's server, agent
 * and hooks. The folder comes from the environment; the server entry is merged into the shared
 * mcp_config.json first, then the plug-in's own files are written. Both steps pick the same server
 * out of the given list, and the hooks run that server's command. The writing functions throw, and
 * prepare_antigravity_files is where their errors become printed lines and a bool.
 * antigravity_agent_args then selects the written agent on the command line.
 */
#include "session/agents/antigravity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/agent_files.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;

namespace {

// Serves as the server name to look for, the key in mcp_config.json and the value after "--agent".
// The plug-in folder and the agent's front matter spell the same word out, so a change here must
// be made there too.
constexpr std::string_view kServerName = "quillbarrow";

// The pointer leads into the caller's vector and is valid only while that vector lives unchanged.
// With duplicate names the first server wins.
const McpServer* product_server(const std::vector<McpServer>& servers) {
  auto it = std::ranges::find(servers, kServerName, &McpServer::name);
  return it == servers.end() ? nullptr : &*it;
}

Json plugin_manifest() {
  return {
      {"name", "quillbarrow"},
      {"displayName", "Quillbarrow"},
      {"version", "1.0.0"},
      {"description", "Antigravity as a Quillbarrow agent: learning memory, browser testing, and team library."},
      {"suggestedPrompts",
       {"Recall what we learned on this project and check the repo status",
        "Search the team library for relevant design specs", "Run the project's tests and fix any failures"}},
  };
}

void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

std::optional<fs::path> antigravity_config_dir() {
  // A variable that is set but empty gives an empty path, and the files then land relative to the
  // working directory.
  if (const char* dir = std::getenv("AGY_CONFIG_DIR")) return fs::path(dir);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".gemini/config";
  return std::nullopt;
}

std::optional<fs::path> antigravity_plugin_dir() {
  std::optional<fs::path> config = antigravity_config_dir();
  if (!config) return std::nullopt;
  return *config / "plugins" / "quillbarrow";
}

bool prepare_antigravity(const live::SessionManager& manager) {
  auto [instructions, servers] = live::agent_extras(manager);
  return prepare_antigravity_files(instructions, servers);
}

bool prepare_antigravity_files(const std::string& instructions, const std::vector<McpServer>& servers) {
  std::optional<fs::path> config = antigravity_config_dir();
  if (!config) return false;
  // Each step has its own try block: a broken mcp_config.json is reported but still lets the
  // plug-in be written, and the result can then be true.
  try {
    update_antigravity_mcp_config(*config, servers);
  } catch (const std::exception& e) {
    print_line("Antigravity mcp_config.json not updated: " + chain_text(e));
  }
  try {
    write_antigravity_plugin(*config / "plugins" / "quillbarrow", instructions, servers);
  } catch (const std::exception& e) {
    print_line("Antigravity plugin not written, starting without Quillbarrow agent: " + chain_text(e));
    return false;
  }
  return true;
}

std::vector<std::string> antigravity_agent_args(const std::vector<std::string>& words) {
  std::vector<std::string> out = words;
  const bool named = std::ranges::any_of(words, [](const std::string& w) {
    // The "=" matters: "--agent=x" counts as a choice of agent, while a longer option such as
    // "--agents" does not.
    return w == "--agent" || w.starts_with("--agent=");
  });
  if (!named) {
    out.emplace_back("--agent");
    out.emplace_back(kServerName);
  }
  return out;
}

void update_antigravity_mcp_config(const fs::path& config_dir, const std::vector<McpServer>& servers) {
  const McpServer* server = product_server(servers);
  if (!server) return;
  const fs::path path = config_dir / "mcp_config.json";
  const std::string read_context = fmt::format("read {}", path.string());
  std::optional<std::string> text = with_context(read_context, [&] { return read_file_if_exists(path); });
  Json root = Json::object();
  // A missing file and one with nothing but white space both start from an empty object instead of
  // failing in the parser.
  if (text && !trim_white_space(*text).empty()) {
    if (!is_utf8(*text)) throw Error("stream did not contain valid UTF-8").context(read_context);
    root = with_context(read_context, [&] { return parse_json_strict(*text); });
  }
  const std::string unexpected = fmt::format("{} isn't in the expected format", path.string());
  if (!root.is_object()) throw Error(unexpected);
  auto found = root.find("mcpServers");
  // A null "mcpServers" is treated like an absent one. Any other non-object throws, before
  // anything has been written, so the user's file keeps its content.
  if (found == root.end() || found->is_null()) {
    root["mcpServers"] = Json::object();
  } else if (!found->is_object()) {
    throw Error(unexpected);
  }
  Json entry = {{"command", server->command}, {"args", server->args}, {"disabled", false}};
  Json& mcp = root["mcpServers"];
  // Returning before the text is produced leaves the user's own layout alone; comparing bytes
  // later would rewrite a file that is merely indented differently.
  if (auto old = mcp.find(kServerName); old != mcp.end() && *old == entry) return;
  // The entry is replaced whole, not merged: an old one with "disabled" true differs from the new
  // one and ends up with false.
  mcp[std::string(kServerName)] = std::move(entry);
  write_if_changed(path, agent_json_text(root));
}

fs::path write_antigravity_plugin(const fs::path& plugin_dir, const std::string& instructions,
                                  const std::vector<McpServer>& servers) {
  // An exception from one write skips the later ones, but files already written stay.
  write_if_changed(plugin_dir / "plugin.json", agent_json_text(plugin_manifest()));
  write_if_changed(plugin_dir / "agents" / "quillbarrow.md", antigravity_agent_text(instructions));
  if (std::optional<Json> hooks = antigravity_hooks(servers)) {
    write_if_changed(plugin_dir / "hooks.json", agent_json_text(*hooks));
  }
  return plugin_dir;
}

std::string antigravity_agent_text(std::string_view instructions) {
  // A view into the instructions; it needs no copy because the text is formatted before this
  // function returns. Instructions of only white space count as empty and bring in the fallback.
  std::string_view body = trim_white_space(instructions);
  const std::string fallback =
      "You are Quillbarrow agent running on Antigravity. Use learning memory (`memory_search`, `memory_record`) "
      "and the team library (`library_search`, `library_read`).";
  return fmt::format(
      "---\n"
      "name: quillbarrow\n"
      "description: \"Antigravity with Quillbarrow's learning memory, browser testing, and team library.\"\n"
      "mainAgent: true\n"
      "subagent: false\n"
      "inheritCustomizations: true\n"
      "tools: [read_file, edit_file, write_file, run_command, manage_task, search_web, invoke_subagent, "
      "define_subagent, manage_subagents, send_message, ask_question, schedule, update_focus, update_steps]\n"
      "---\n"
      "\n"
      "{}\n",
      body.empty() ? std::string_view(fallback) : body);
}

std::optional<Json> antigravity_hooks(const std::vector<McpServer>& servers) {
  const McpServer* server = product_server(servers);
  if (!server) return std::nullopt;
  // Quoted once here for all five hooks, so a path with spaces stays one shell word. The server's
  // args are not used.
  const std::string program = shell_quote(server->command);
  // The two tool events wrap their handler in a group with the matcher "*"; the other events list
  // the handler directly.
  auto matched = [&](std::string_view event, int timeout) {
    return Json::array({{{"matcher", "*"}, {"hooks", Json::array({antigravity_hook(program, event, timeout)})}}});
  };
  Json events = {
      {"SessionStart", Json::array({antigravity_hook(program, "session-start", 20)})},
      {"PreInvocation", Json::array({antigravity_hook(program, "prompt", 15)})},
      {"PreToolUse", matched("research", 10)},
      {"PostToolUse", matched("tool-failure", 10)},
      {"Stop", Json::array({antigravity_hook(program, "stop", 20)})},
  };
  return Json{{"quillbarrow", std::move(events)}};
}

// The program must arrive already quoted, and the event goes in as it is, so it has to be a plain
// word. With '/opt/qb' and "stop" the command is '/opt/qb' memory hook stop --antigravity.
Json antigravity_hook(std::string_view quoted_program, std::string_view event, int timeout) {
  return {{"type", "command"},
          {"command", fmt::format("{} memory hook {} --antigravity", quoted_program, event)},
          {"timeout", timeout}};
}

}  // namespace qb::session::agents
