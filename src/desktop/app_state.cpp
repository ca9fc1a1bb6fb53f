/*
 * Builds the shared state in one pass: the task store, the configuration and the LLM backends must
 * succeed, while teams may be missing. The state object is made only once the required parts
 * exist.
 */
#include "desktop/app_state.hpp"

#include <cstdio>

#include "core/config.hpp"
#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "memory/settings/config.hpp"
#include "platform/error.hpp"

namespace qb::desktop {

namespace {

std::shared_ptr<team::Teams> open_team_service() {
  try {
    auto settings = memory::settings::load_memory_config();
    auto folder = core::data_dir();
    return team::open_teams(folder, memory::settings::ledger_path(settings));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teams are off: %s\n", chain_text(e).c_str());
    // Users must check for null, as team_operation in commands.cpp does.
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<AppState> AppState::open() {
  auto store = core::store::Store::open(core::default_store_path());
  auto config = core::Config::load();
  auto llm = core::llm::Llm::from_config(config.llm);
  auto state = std::make_shared<AppState>();
  state->llm = std::move(llm);
  state->team_service = open_team_service();
  state->store = std::make_shared<sync::SharedStore>(std::move(store));
  // Starts empty; sync commands throw until an endpoint is set in it.
  state->sync_node = std::make_shared<SetOnce<sync::SyncEndpoint>>();
  return state;
}

}  // namespace qb::desktop
