#include "cli/commands/memory_background.hpp"

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands/team_endpoint.hpp"
#include "library/library.hpp"
#include "library/worker_sync.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/summary/turn_summary.hpp"
#include "memory/summary/worker.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(fmt::format("\"{}\"", name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// "library: pushed [...], {} queued", then with a pull "; synced {} version(s), updated [...],
// {} index(es)".
std::string library_sync_line(bool pull) {
  library::Library lib = library::library_api_helper();
  const library::PushReport pushed = library::push_library(lib);
  std::string line = fmt::format("library: pushed {}, {} queued", quoted_list(pushed.collections), pushed.queued.size());
  if (pull) {
    const library::LibrarySyncReport synced = library::pull_library(lib, collection_rights());
    line += fmt::format("; synced {} version(s), updated {}, {} index(es)", synced.versions_seen,
                        quoted_list(synced.collections_updated), synced.indexes_downloaded);
  }
  return line;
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
      line = library_sync_line(phase == memory::hooks::WorkerPhase::start);
    } catch (const std::exception& e) {
      line = fmt::format("library: offline, queued ({})", chain_text(e));
    }
    memory::io::memory_log(config, line);
  }
  if (failure) std::rethrow_exception(failure);
}

void memory_summarise_turn_command(const MemoryCommand::SummariseTurn& args) {
  const auto config = memory::settings::load_memory_config();
  try {
    memory::summary::summarise_turn(config, args.session, args.transcript, args.cwd);
  } catch (const std::exception& e) {
    memory::io::memory_log(config, fmt::format("summary {} failed: {}", args.session, chain_text(e)));
  }
}

}  // namespace qb::cli::commands
