#include "session/runtime/engine_start.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/error.hpp"
#include "session/agents/antigravity.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/kiro_profile.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/discovery.hpp"
#include "session/runtime/pty_start.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How far before the agent's start a conversation it created may date (clocks and file times
// are coarse).
constexpr auto kDiscoverySlack = 2s;

bool yolo_now(const live::SessionManager& manager) {
  auto lock = lock_registry(manager);
  return manager->registry.settings.permissions == grading::Mode::yolo;
}

std::optional<std::string> engine_session_of(const live::SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  return require_session(manager->registry, id).engine_session;
}

// Kiro's words after its trust flags: the Quillbarrow profile selected when it could be
// written (only when there are instructions or MCP servers to give).
std::vector<std::string> with_kiro_profile(const live::SessionManager& manager, std::vector<std::string> words) {
  auto [instructions, servers] = agent_extras(manager);
  if (instructions.empty() && servers.empty()) return words;
  try {
    std::optional<fs::path> folder = agents::kiro_agents_dir();
    if (!folder) fail("no home folder");
    agents::save_kiro_profile(*folder, agents::build_kiro_profile(instructions, servers));
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Kiro agent profile not written, starting Kiro without memory: {}\n", chain_text(e)).c_str(),
               stderr);
    return words;
  }
  return agents::with_kiro_agent_flag(words);
}

void start_terminal(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                    const agents::Engine& engine, const fs::path& folder, live::TerminalSize size) {
  if (engine.pty.empty()) fail("{} has no terminal UI; use chat mode", engine.label);
  const std::string& first = engine.pty.front();
  std::optional<fs::path> program = live::find_program(first, live::login_path());
  if (!program) fail("{} is not installed ({} not found)", engine.label, first);
  const bool yolo = yolo_now(manager);
  std::vector<std::string> words(engine.pty.begin() + 1, engine.pty.end());

  const bool kiro_chat = engine.id == "kiro" && !words.empty() && words.front() == "chat";
  if (kiro_chat) {
    words = with_kiro_profile(manager, agents::kiro_trust_args(words, yolo));
  } else if (engine.id == "antigravity") {
    words = agents::with_skip_permissions(words, yolo);
    if (agents::prepare_antigravity(manager)) words = agents::antigravity_agent_args(words);
  }

  if (kiro_chat && words.front() == "chat") {
    const std::optional<std::string> known = engine_session_of(manager, id);
    words = agents::kiro_resume_args(words, known);
    const Time since = now() - kDiscoverySlack;
    spawn_pty(manager, id, generation, program->string(), words, folder, size);
    if (!known) start_kiro_discovery(manager, id, generation, folder, since, *program);
    return;
  }
  if (engine.id == "antigravity") {
    const std::optional<std::string> known = engine_session_of(manager, id);
    words = agents::add_conversation_arg(words, known);
    const Time since = now() - kDiscoverySlack;
    spawn_pty(manager, id, generation, program->string(), words, folder, size);
    if (!known) watch_antigravity_brain(manager, id, generation, since);
    return;
  }
  spawn_pty(manager, id, generation, program->string(), words, folder, size);
}

}  // namespace

agents::AcpCommand engine_acp_command(const live::SessionManager& manager, const model::Settings& settings,
                                      const std::string& engine_id) {
  std::optional<agents::Engine> engine = agents::find_engine(settings.engines, engine_id);
  if (!engine) fail("no coding agent called {}", engine_id);
  const bool prepared = engine->id == "antigravity" && agents::prepare_antigravity(manager);
  return agents::resolve_acp_command(*engine, prepared, live::login_path());
}

void start_engine_terminal(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                           const model::Settings& settings, const fs::path& folder, live::TerminalSize size,
                           const std::string& engine_id) {
  std::optional<agents::Engine> engine = agents::find_engine(settings.engines, engine_id);
  if (!engine) fail("no coding agent called {}", engine_id);
  start_terminal(manager, id, generation, *engine, live::start_folder(folder), size);
}

}  // namespace qb::session::runtime
