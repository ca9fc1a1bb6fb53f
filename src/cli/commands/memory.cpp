#include "cli/commands/memory.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/memory_background.hpp"
#include "cli/commands/memory_hook.hpp"
#include "cli/commands/memory_learnings.hpp"
#include "cli/commands/output.hpp"
#include "memory/graph/client.hpp"
#include "memory/graph/tools.hpp"
#include "memory/hooks/handlers.hpp"
#include "memory/hooks/spawn.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/llm/claude_cli.hpp"
#include "memory/stack/claude_files.hpp"
#include "memory/stack/stack.hpp"
#include "memory/summary/worker.hpp"
#include "memory/teamsync/snapshots.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli::commands {

namespace {

namespace mem = qb::memory;
using mem::settings::AgentFeature;
using mem::settings::MemoryConfig;

// ---- subcommands ----

bool feature_off(const MemoryConfig& config, AgentFeature feature) {
  return (config.features_off & mem::settings::feature_bit(feature)) != 0;
}

// What summarises turns: the API of the LLM_* settings when its key is set, else Claude Code
// when it is installed; the key is optional.
std::string summariser_text(const MemoryConfig& config) {
  if (config.llm_api_key) return fmt::format("{} / {}", config.llm_provider, config.llm_model);
  if (mem::llm::find_claude())
    return fmt::format("Claude Code ({}), as LLM_API_KEY is not set", mem::llm::summary_model(config));
  return "none (no LLM_API_KEY, no Claude Code): turns are not summarised";
}

void memory_status(const MemoryConfig& config) {
  outf("Settings:  {}\n", config.env_path.string());
  outf("User:      {}  Team: {}\n", config.user_id, config.team_id.value_or("(none)"));
  const bool sync_on = config.team_id && config.worker_url && config.token;
  outf("Sync:      {}\n", sync_on ? *config.worker_url : "off (set QB_TEAM_ID, QB_MEMORY_WORKER_URL, QB_MEMORY_TOKEN)");
  out("LLM:       " + summariser_text(config) + "\n");
  try {
    out(mem::stack::stack_status(config));
  } catch (const std::exception&) {
    // Without a stack (no Docker) the block goes on without its table.
  }
  if (feature_off(config, AgentFeature::memory_graph)) {
    out("Graph:     turned off (`qb agent on memory_graph`); learnings stay in the ledger\n");
  } else {
    try {
      mem::graph::GraphClient client = mem::graph::graph_enabled(config);
      const Json status = mem::graph::graph_status(client);
      const Json* message = status.is_object() && status.contains("message") ? &status["message"] : nullptr;
      outf("Graph:     {}\n", message && message->is_string() ? printable(message->get<std::string>()) : "ok");
    } catch (const std::exception& e) {
      outf("Graph:     offline ({})\n", printable(chain_text(e)));
    }
  }
  mem::ledger::Ledger ledger = mem::ledger::open_ledger(mem::settings::ledger_path(config));
  const int64_t private_count = mem::ledger::count_episodes(ledger, mem::Space::private_);
  const int64_t team_count = mem::ledger::count_episodes(ledger, mem::Space::team);
  const size_t batches = mem::ledger::unpushed_batches(ledger).size();
  const size_t awaiting_graph = mem::ledger::ingest_queue(ledger).size();
  const size_t sessions = mem::ledger::pending_sessions(ledger).size();
  outf("Ledger:    {} private, {} team episodes; {} batch(es) queued; {} awaiting graph; {} session(s) awaiting "
       "write-back\n",
       private_count, team_count, batches, awaiting_graph, sessions);
}

void memory_sync(const MemoryConfig& config, const MemoryCommand::Sync& args) {
  outf("{}\n", printable_lines(mem::summary::run_worker(config, worker_phase(args.phase))));
}

void memory_writeback(const MemoryConfig& config, const MemoryCommand::Writeback& args) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path cwd = args.cwd.value_or(here);
  std::optional<std::string> transcript;
  if (args.transcript) transcript = args.transcript->string();
  mem::hooks::queue_session_for_writeback(config, args.session_id, transcript, cwd);
  outf("{}\n", printable_lines(mem::summary::run_worker(config, mem::hooks::WorkerPhase::end)));
}

void memory_up(const MemoryConfig& config) {
  note("Starting the memory stack (FalkorDB + Graphiti MCP)\u2026\n");
  mem::stack::stack_up(config);
  outf("Memory stack is up: Graphiti MCP at {} (localhost only).\n", config.graph_url);
  outf("\nSettings: {}\n", config.env_path.string());
}

// The graph's episode names of one group, then how many UUIDs appear more than once; a name's
// UUID is what follows its last "ep-".
void memory_graph(const MemoryConfig& config, const MemoryCommand::Graph& args) {
  const std::string group(word(args.space));
  std::vector<std::string> names;
  {
    mem::graph::GraphClient client = mem::graph::graph_enabled(config);
    names = mem::graph::graph_episode_names(client, group, 10000);
  }
  std::map<std::string_view, size_t> per_key;
  for (const std::string& name : names) {
    out(printable(name) + "\n");
    const size_t at = name.rfind("ep-");
    ++per_key[at == std::string::npos ? std::string_view(name) : std::string_view(name).substr(at + 3)];
  }
  size_t duplicates = 0;
  for (const auto& entry : per_key) duplicates += entry.second >= 2 ? 1 : 0;
  outf("{} episode(s) in graph group `{}`, {} duplicate UUID(s)\n", names.size(), group, duplicates);
}

void memory_snapshot(const MemoryConfig& config) {
  mem::ledger::Ledger ledger = mem::ledger::open_ledger(mem::settings::ledger_path(config));
  const mem::teamsync::WorkerClient client = mem::teamsync::worker_settings(config);
  outf("Wrote {}\n", mem::teamsync::write_snapshot(config, ledger, client));
}

void memory_claude_config(const MemoryConfig& config) {
  const mem::stack::ClaudeLaunch launch = mem::stack::write_claude_files(config, mem::hooks::own_executable());
  outf("{}\n", dump_json(Json{{"append_system_prompt", launch.instructions}, {"args", launch.args}}));
}

}  // namespace

void run_memory_command(const MemoryCommand& command) {
  // The hook entry and the background jobs read their own settings: a hook must answer the agent
  // even when the settings cannot be read.
  if (const auto* hook = std::get_if<MemoryCommand::Hook>(&command.value)) return memory_hook_command(*hook);
  if (const auto* w = std::get_if<MemoryCommand::Worker>(&command.value)) return memory_worker_command(*w);
  if (const auto* s = std::get_if<MemoryCommand::SummariseTurn>(&command.value))
    return memory_summarise_turn_command(*s);
  const MemoryConfig config = mem::settings::load_memory_config();
  std::visit(
      [&](const auto& args) {
        using T = std::decay_t<decltype(args)>;
        using M = MemoryCommand;
        if constexpr (std::is_same_v<T, M::Status>) memory_status(config);
        else if constexpr (std::is_same_v<T, M::Record>) memory_record(config, args);
        else if constexpr (std::is_same_v<T, M::Search>) memory_search(config, args);
        else if constexpr (std::is_same_v<T, M::Research>) memory_research(config, args);
        else if constexpr (std::is_same_v<T, M::Maintain>) memory_maintain(config);
        else if constexpr (std::is_same_v<T, M::Recall>) memory_recall(config, args);
        else if constexpr (std::is_same_v<T, M::Episodes>) memory_episodes(config, args);
        else if constexpr (std::is_same_v<T, M::Sync>) memory_sync(config, args);
        else if constexpr (std::is_same_v<T, M::Writeback>) memory_writeback(config, args);
        else if constexpr (std::is_same_v<T, M::Up>) memory_up(config);
        else if constexpr (std::is_same_v<T, M::Down>) mem::stack::stack_down(config);
        else if constexpr (std::is_same_v<T, M::Graph>) memory_graph(config, args);
        else if constexpr (std::is_same_v<T, M::Snapshot>) memory_snapshot(config);
        else if constexpr (std::is_same_v<T, M::ClaudeConfig>) memory_claude_config(config);
        else if constexpr (std::is_same_v<T, M::Hook>) memory_hook_command(args);
        else if constexpr (std::is_same_v<T, M::Worker>) memory_worker_command(args);
        else if constexpr (std::is_same_v<T, M::SummariseTurn>) memory_summarise_turn_command(args);
        else static_assert(sizeof(T) == 0, "a `qb memory` subcommand without a handler");
      },
      command.value);
}

}  // namespace qb::cli::commands
