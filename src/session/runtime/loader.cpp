/*
 * Builds a manager from the data folder, fills its registry from the saved state, then starts two
 * background threads. Saved sessions come back as records without a process, so no program is
 * launched here. The order is fixed: the settings go in before the sessions that depend on them,
 * and the threads start once the registry is filled.
 */
#include "session/runtime/loader.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "session/model/saved_state.hpp"
#include "session/runtime/session_titles.hpp"
#include "session/runtime/watcher.hpp"

namespace qb::session::runtime {

namespace {

live::LiveSession restored_session(model::SavedSession saved, Mode settings_mode) {
  model::RestoredSession restored = model::restore_saved_session(std::move(saved), settings_mode);
  // Refers into `restored`, which has to stay alive until the end of the function.
  const model::SavedSession& s = restored.session;
  SessionInfo info;
  model::copy_session_fields(info, s);
  // Mode and status are set after the copy so that they win over copied values.
  info.mode = restored.mode;
  info.status = Status::stopped;
  live::LiveSession live(std::move(info));
  live.engine_session = s.engine_session;
  return live;
}

// A thread that cannot be started costs only its own upkeep: the error is logged and loading
// continues.
void start_background(const live::SessionManager& manager, const char* what, std::function<void()> body) {
  try {
    manager->threads.spawn(std::move(body));
  } catch (const std::exception& e) {
    std::fputs(fmt::format("could not start the {}: {}\n", what, e.what()).c_str(), stderr);
  }
}

}  // namespace

live::SessionManager load_sessions(const std::filesystem::path& data_dir, live::EventSink emit, LoadOptions options) {
  live::ManagerOptions m;
  m.state_file = data_dir / "sessions.json";
  m.emit = std::move(emit);
  m.grading = std::move(options.grading);
  m.worktrees = std::move(options.worktrees);
  m.trusted_folders = model::load_trusted_folders(data_dir);
  m.files_made = model::load_files_made(data_dir);
  m.make_thread = std::move(options.make_thread);
  m.report = std::move(options.report);
  live::SessionManager manager = live::SessionManager::make(std::move(m));

  // The file is read before the lock is taken, which then covers only the moves into the registry.
  model::SavedState saved = manager->saver.load();
  {
    auto lock = lock_registry(manager);
    live::SessionRegistry& r = manager->registry;
    // Must come before the loop, which reads the mode from `r.settings`; `saved.settings` is moved
    // from after this.
    r.settings = std::move(saved.settings);
    for (model::SavedSession& s : saved.sessions) r.sessions.push_back(restored_session(std::move(s), r.settings.mode));
    r.recent = std::move(saved.recent);
    r.active = std::move(saved.active);
  }

  // `stop` is captured on its own, so the thread has it without keeping the manager alive.
  start_background(manager, "session watcher",
                   [weak = manager.weak(), stop = manager->stop] { run_session_watcher(weak, stop); });
  start_background(manager, "title upkeep",
                   [weak = manager.weak(), stop = manager->stop] { run_title_upkeep(weak, stop); });
  return manager;
}

}  // namespace qb::session::runtime
