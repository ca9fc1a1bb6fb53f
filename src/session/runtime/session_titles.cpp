/*
 * Gives sessions their automatic titles in two stages: one cut from the request at once, then one
 * from a model run on its own thread. Both go through set_session_title, which decides under the
 * registry lock whether the new source may replace the current one. The title_asked flag, set by
 * title_step and cleared when its thread ends or cannot start, keeps each session to one job at a
 * time. The upkeep loop feeds the same two functions from transcripts.
 */
#include "session/runtime/session_titles.hpp"

#include "session/agents/claude/launch.hpp"
#include "session/agents/claude/titles.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/agent_environment.hpp"

namespace qb::session::runtime {
namespace {

// A generated title does not count, so once one is set neither title_step nor the upkeep pass asks
// for another.
bool automatic(TitleSource source) { return source == TitleSource::folder || source == TitleSource::prompt; }

// The session may have been closed while the model ran; then there is no flag left to clear.
void clear_title_asked(const live::SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  if (live::LiveSession* session = find_session(manager->registry, id)) session->title_asked = false;
}

}  // namespace

void set_session_title(const live::SessionManager& manager, const std::string& id, const std::string& title,
                       TitleSource source) {
  {
    auto lock = lock_registry(manager);
    if (!manager->registry.settings.auto_titles) return;
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session) return;
    if (!agents::claude::title_may_replace(session->info.title_source, source)) return;
    // Equal text returns before the source is updated: a folder title "api" followed by a prompt
    // title "api" keeps the source folder.
    if (session->info.title == title) return;
    session->info.title = title;
    session->info.title_source = source;
    save_sessions(manager, std::move(lock));
  }
  emit_event(manager, event::Title{id, title, source});
}

void title_step(const live::SessionManager& manager, const std::string& id, std::string_view request) {
  std::optional<std::filesystem::path> program;
  {
    auto lock = lock_registry(manager);
    const model::Settings settings = manager->registry.settings;
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || !settings.auto_titles || !automatic(session->info.title_source) || session->title_asked) return;
    // Tested and set under one lock, so two prompts in quick succession cannot both start a job.
    session->title_asked = true;
    try {
      program = agents::claude::find_claude_cli(
          settings, [](std::string_view name) { return live::find_program(name, live::login_path()); });
    } catch (const std::exception&) {
      // No program: the title cut from the request is all there is.
    }
  }
  if (std::optional<std::string> title = agents::claude::title_from_prompt(request)) {
    set_session_title(manager, id, *title, TitleSource::prompt);
  }
  try {
    // The request is copied into the thread, since the caller's view may end before the model run
    // does. Without a program the thread only clears the flag.
    manager->threads.spawn([manager, id, request = std::string(request), program] {
      if (program) {
        agents::claude::TitleRun run;
        run.env = piped_environment(live::login_path());
        if (std::optional<std::string> title = agents::claude::generate_title(*program, request, run)) {
          set_session_title(manager, id, *title, TitleSource::generated);
        }
      }
      clear_title_asked(manager, id);
    });
  } catch (const std::exception&) {
    // The prompt went out; only the model's title is lost. A later step may ask again.
    clear_title_asked(manager, id);
  }
}

void run_title_upkeep(std::weak_ptr<live::ManagerState> weak, std::shared_ptr<live::StopSignal> stop) {
  struct Listed {
    std::string id;
    Mode mode;
  };
  for (;;) {
    // Only a weak pointer is held during this wait, so the loop does not keep the manager alive
    // between passes.
    if (stop->wait_for(agents::claude::kTitleUpkeepInterval)) return;
    std::shared_ptr<live::ManagerState> state = weak.lock();
    if (!state) return;
    live::SessionManager manager(state);
    // Sessions are listed under the lock and handled after it, because set_session_title and
    // title_step take the registry lock themselves.
    std::vector<Listed> listed;
    {
      auto lock = lock_registry(manager);
      if (!manager->registry.settings.auto_titles) continue;
      for (const live::LiveSession& session : manager->registry.sessions) {
        const SessionInfo& info = session.info;
        if (!automatic(info.title_source) || session.title_asked || info.shell || info.custom_command) continue;
        if (std::holds_alternative<std::monostate>(session.process)) continue;
        listed.push_back({info.id, info.mode});
      }
    }
    for (const Listed& session : listed) {
      agents::claude::UpkeepTitle upkeep = agents::claude::upkeep_title(session.mode, session.id);
      if (upkeep.apply) set_session_title(manager, session.id, upkeep.apply->first, upkeep.apply->second);
      if (upkeep.request) title_step(manager, session.id, *upkeep.request);
    }
  }
}

}  // namespace qb::session::runtime
