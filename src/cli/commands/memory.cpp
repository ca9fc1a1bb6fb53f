#include "cli/commands/memory.hpp"

#include <filesystem>
#include <string>
#include <variant>

#include "cli/commands/memory_background.hpp"
#include "cli/commands/memory_hook.hpp"
#include "cli/commands/memory_learnings.hpp"
#include "cli/commands/output.hpp"
#include "memory/hooks/handlers.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/summary/worker.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::cli::commands {

namespace {

namespace mem = qb::memory;
using mem::settings::AgentFeature;
using mem::settings::MemoryConfig;

// ---- calls into parts of the memory that are not in this build yet ----

// The container table of the local memory stack.
std::string stack_status(const MemoryConfig& /*config*/) {
  throw Error("the memory stack is not available yet");
}

// The graph server's own status object, reached through a fresh client.
Json graph_status(const MemoryConfig& /*config*/) { throw Error("the memory graph is not available yet"); }

// ---- subcommands ----

bool feature_off(const MemoryConfig& config, AgentFeature feature) {
  return (config.features_off & mem::settings::feature_bit(feature)) != 0;
}

void memory_status(const MemoryConfig& config) {
  outf("Settings:  {}\n", config.env_path.string());
  outf("User:      {}  Team: {}\n", config.user_id, config.team_id.value_or("(none)"));
  const bool sync_on = config.team_id && config.worker_url && config.token;
  outf("Sync:      {}\n", sync_on ? *config.worker_url : "off (set QB_TEAM_ID, QB_MEMORY_WORKER_URL, QB_MEMORY_TOKEN)");
  outf("LLM:       {} / {}\n", config.llm_provider, config.llm_model);
  try {
    out(stack_status(config));
  } catch (const std::exception&) {
    // Without a stack (no Docker) the block goes on without its table.
  }
  if (feature_off(config, AgentFeature::memory_graph)) {
    out("Graph:     turned off (`qb agent on memory_graph`); learnings stay in the ledger\n");
  } else {
    try {
      const Json status = graph_status(config);
      const Json* message = status.is_object() && status.contains("message") ? &status["message"] : nullptr;
      outf("Graph:     {}\n", message && message->is_string() ? message->get<std::string>() : "ok");
    } catch (const std::exception& e) {
      outf("Graph:     offline ({})\n", chain_text(e));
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
  if (!config.llm_api_key) fail("LLM_API_KEY is not set in {}", config.env_path.string());
}

void memory_sync(const MemoryConfig& config, const MemoryCommand::Sync& args) {
  outf("{}\n", mem::summary::run_worker(config, worker_phase(args.phase)));
}

void memory_writeback(const MemoryConfig& config, const MemoryCommand::Writeback& args) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path cwd = args.cwd.value_or(here);
  std::optional<std::string> transcript;
  if (args.transcript) transcript = args.transcript->string();
  mem::hooks::queue_session_for_writeback(config, args.session_id, transcript, cwd);
  outf("{}\n", mem::summary::run_worker(config, mem::hooks::WorkerPhase::end));
}

[[noreturn]] void not_built(std::string_view subcommand) {
  fail("`qb memory {}` is not available yet: its handler is not built", subcommand);
}

}  // namespace

void run_memory_command(const MemoryCommand& command) {
  // The hook entry answers the agent in its own way and reads its own settings.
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
        // up, down, graph, snapshot and claude-config drive the graph stack and the team's
        // worker service.
        else not_built(T::command_name);
      },
      command.value);
}

}  // namespace qb::cli::commands
