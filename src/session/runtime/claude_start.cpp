/*
 * Turns a tab's settings and the registry's texts into a Claude Code command line, then passes it
 * to spawn_pty or, in chat mode, to spawn_piped. What it needs from the registry is copied under
 * one short lock, so finding the program and starting it run without that lock.
 */
#include "session/runtime/claude_start.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "session/agents/claude/launch.hpp"
#include "session/agents/claude/transcripts.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/piped_start.hpp"
#include "session/runtime/pty_start.hpp"

namespace qb::session::runtime {

// With "A" from the registry and "B" from the context the result is "A", an empty line, then "B".
std::optional<std::string> start_instructions(const std::optional<std::string>& registry_text,
                                              const std::optional<live::AgentContext>& context) {
  if (registry_text && context) return fmt::format("{}\n\n{}", *registry_text, context->instructions);
  if (registry_text) return registry_text;
  if (context) return context->instructions;
  return std::nullopt;
}

void start_claude(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                  const model::Settings& settings, const std::filesystem::path& folder, live::TerminalSize size) {
  // The tab's id is also Claude Code's conversation id: resumed when Claude already keeps it.
  const bool resume = agents::claude::claude_has_conversation(id);
  std::optional<std::string> registry_text;
  std::optional<live::AgentContext> context;
  std::vector<std::string> extra_args;
  {
    auto lock = lock_registry(manager);
    // Throws when the tab is gone, before any program is looked up or started.
    live::LiveSession& session = require_session(manager->registry, id);
    registry_text = manager->registry.instructions_text;
    if (session.info.agent) context = manager->registry.agent_context;
    extra_args = manager->registry.claude_extra_args;
  }
  const std::filesystem::path program = agents::claude::find_claude_cli(
      settings, [](std::string_view name) { return live::find_program(name, live::login_path()); });
  const bool chat = settings.mode == Mode::chat;
  std::vector<std::string> words =
      agents::claude::claude_args(chat, id, resume, settings, start_instructions(registry_text, context));
  if (context) {
    words.insert(words.end(), context->claude_args.begin(), context->claude_args.end());
    // Derived from the whole word list, so it must follow the insertion of the context's arguments
    // to take them into account. Without a context the registry's extra arguments are used
    // instead.
    std::vector<std::string> from_settings = agents::claude::claude_settings_args(words);
    words.insert(words.end(), from_settings.begin(), from_settings.end());
  } else {
    words.insert(words.end(), extra_args.begin(), extra_args.end());
  }
  const std::filesystem::path where = live::start_folder(folder);
  if (!chat) {
    spawn_pty(manager, id, generation, program.string(), words, where, size);
    return;
  }
  spawn_piped(manager, id, generation, program.string(), words, where, agents::claude::claude_transcript_for(id));
}

}  // namespace qb::session::runtime
