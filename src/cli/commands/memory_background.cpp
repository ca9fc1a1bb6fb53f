#include "cli/commands/memory_background.hpp"

#include <exception>

#include <fmt/format.h>

#include "memory/memory_log.hpp"
#include "memory/summary/turn_summary.hpp"
#include "memory/summary/worker.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

namespace {

// "library: pushed [...], {} queued[; synced ...]" once the team library can be reached.
std::string library_sync_line(const memory::settings::MemoryConfig&, bool /*pull*/) {
  throw Error("the team library is not available yet");
}

}  // namespace

void memory_worker_command(const MemoryCommand::Worker& args) {
  const auto config = memory::settings::load_memory_config();
  const auto phase = worker_phase(args.phase);
  std::exception_ptr failure;
  try {
    memory::summary::run_worker(config, phase);
  } catch (...) {
    failure = std::current_exception();
  }
  if (config.team_id && config.worker_url && config.token) {
    std::string line;
    try {
      line = library_sync_line(config, phase == memory::hooks::WorkerPhase::start);
    } catch (const std::exception& e) {
      line = fmt::format("library: offline, queued ({})", chain_text(e));
    }
    memory::memory_log(config, line);
  }
  if (failure) std::rethrow_exception(failure);
}

void memory_summarise_turn_command(const MemoryCommand::SummariseTurn& args) {
  const auto config = memory::settings::load_memory_config();
  try {
    memory::summary::summarise_turn(config, args.session, args.transcript, args.cwd);
  } catch (const std::exception& e) {
    memory::memory_log(config, fmt::format("summary {} failed: {}", args.session, chain_text(e)));
  }
}

}  // namespace qb::cli::commands
