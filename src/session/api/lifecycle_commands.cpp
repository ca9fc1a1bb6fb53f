/*
 * Turns session requests into calls on the runtime, with the registry behind the manager as the
 * shared state. Functions that need the registry lock it, copy out or change what they want, and
 * let the lock go before a program is started, a transcript read or an event raised. The creating
 * functions differ in the CreateArgs they fill and meet in runtime::create_session. Changes are
 * saved by handing the held lock to save_sessions, after which no reference into the registry may
 * be used.
 */
#include "session/api/lifecycle_commands.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/transcript_summary.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/lifecycle.hpp"

namespace qb::session::api {
namespace {

using runtime::CreateArgs;
using live::lock_registry;

// Sessions of a configured engine count as agent sessions too; shells and custom commands do not,
// so apply_settings leaves those running.
bool is_agent_session(const live::LiveSession& session) {
  return !session.info.shell && !session.info.custom_command;
}

}  // namespace

SessionInfo create_session_request(const SessionManager& manager, const std::optional<std::string>& folder) {
  CreateArgs args;
  args.folder = folder;
  args.agent = true;
  return runtime::create_session(manager, args);
}

SessionInfo create_shell_request(const SessionManager& manager, const std::optional<std::string>& folder) {
  CreateArgs args;
  args.folder = folder;
  args.shell = true;
  return runtime::create_session(manager, args);
}

SessionInfo create_agent_session(const SessionManager& manager, const std::optional<std::string>& folder,
                                 const std::string& agent) {
  std::string_view name = trim_white_space(agent);
  if (name.empty()) fail("no agent named");
  CreateArgs args;
  args.folder = folder;
  args.agent = true;
  args.claude_agent = std::string(name);
  return runtime::create_session(manager, args);
}

SessionInfo create_engine_session(const SessionManager& manager, const std::optional<std::string>& folder,
                                  const std::string& engine) {
  // The built-in id is settled before the lookup, so it needs no entry in the settings and
  // args.engine stays unset.
  if (engine == "claude") return create_session_request(manager, folder);
  std::vector<model::Engine> configured;
  {
    auto lock = lock_registry(manager);
    configured = manager->registry.settings.engines;
  }
  if (!agents::find_engine(configured, engine)) fail("no coding agent called {}", engine);
  CreateArgs args;
  args.folder = folder;
  args.agent = true;
  args.engine = engine;
  return runtime::create_session(manager, args);
}

SessionInfo create_command_session(const SessionManager& manager, const std::optional<std::string>& folder,
                                   const std::string& command_id) {
  std::optional<model::CustomCommand> command;
  {
    auto lock = lock_registry(manager);
    for (const auto& c : manager->registry.settings.custom_commands)
      if (c.id == command_id) {
        // Copied out because a pointer into the settings could dangle once the lock is gone; with
        // duplicate ids the first entry wins.
        command = c;
        break;
      }
  }
  if (!command) fail("no custom command called {}", command_id);
  if (trim_white_space(command->command).empty()) fail("custom command `{}` is empty", command->label);
  CreateArgs args;
  // Blankness is judged on the trimmed text, but the folder is passed on untrimmed. A folder of
  // two spaces with a cwd of "/srv" gives "/srv"; with both blank or missing, args.folder stays
  // unset.
  if (folder && !trim_white_space(*folder).empty())
    args.folder = folder;
  else if (command->cwd && !trim_white_space(*command->cwd).empty())
    args.folder = command->cwd;
  args.custom_command = command->id;
  return runtime::create_session(manager, args);
}

void ensure_session(const SessionManager& manager, const std::string& id) {
  {
    auto lock = lock_registry(manager);
    // The early return also drops the lock; for a stopped session the block ends first, so
    // open_session is called without it.
    if (live::require_session(manager->registry, id).info.status != Status::stopped) return;
  }
  runtime::open_session(manager, id);
}

void rename_session(const SessionManager& manager, const std::string& id, const std::string& title) {
  std::string trimmed(trim_white_space(title));
  if (trimmed.empty()) fail("title is empty");
  {
    auto lock = lock_registry(manager);
    auto& session = live::require_session(manager->registry, id);
    session.info.title = trimmed;
    session.info.title_source = TitleSource::manual;
    // Gives the lock away, so `session` must not be touched from here on; the event below is built
    // from `id` and the local `trimmed`.
    live::save_sessions(manager, std::move(lock));
  }
  live::emit_event(manager, event::Title{id, trimmed, TitleSource::manual});
}

void forget_recent_session(const SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  auto& recent = manager->registry.recent;
  // A count of zero throws before the save, so an unknown id writes nothing.
  if (std::erase_if(recent, [&](const model::RecentSession& r) { return r.id == id; }) == 0)
    fail("no closed session {}", id);
  live::save_sessions(manager, std::move(lock));
}

void apply_settings(const SessionManager& manager, const model::Settings& settings) {
  // The grading reads the mode from the settings with each request, so it changes with them.
  std::vector<std::string> restart;
  {
    auto lock = lock_registry(manager);
    auto& registry = manager->registry;
    const Mode old_mode = registry.settings.mode;
    const bool old_yolo = registry.settings.permissions == grading::Mode::yolo;
    registry.settings = settings;
    const bool mode_changed = settings.mode != old_mode;
    // Only a switch into or out of yolo counts; a permissions change with yolo on neither side
    // leaves this false and restarts nothing.
    const bool yolo_changed = (settings.permissions == grading::Mode::yolo) != old_yolo;
    if (mode_changed || yolo_changed) {
      for (const auto& session : registry.sessions) {
        if (!is_agent_session(session)) continue;
        Status s = session.info.status;
        bool running = s == Status::starting || s == Status::ready || s == Status::busy || s == Status::waiting;
        // When both changed, the mode's wider set applies, and it contains the ready sessions too.
        // With only yolo changed, a busy session is passed over and a ready one restarted. Ids are
        // kept rather than references because the registry is unlocked before the restarts.
        if (mode_changed ? running : s == Status::ready) restart.push_back(session.info.id);
      }
    }
    live::save_sessions(manager, std::move(lock));
  }
  std::optional<Error> first_failure;
  for (const auto& id : restart) {
    try {
      runtime::open_session(manager, id);
    } catch (const Error& e) {
      // One failed restart does not keep the others from being tried. Later errors are dropped in
      // favour of the first, which is thrown only after keep_awake_changed has run.
      if (!first_failure) first_failure = e;
    }
  }
  live::keep_awake_changed(manager);
  if (first_failure) throw *first_failure;
}

std::vector<agents::EngineListing> list_engines(const SessionManager& manager) {
  std::vector<model::Engine> configured;
  {
    auto lock = lock_registry(manager);
    configured = manager->registry.settings.engines;
  }
  return agents::list_engines(configured, live::login_path());
}

// Absent values are written as null, so the object has the same nine keys for open, closed and
// shell sessions.
Json serialize_session_list_item(const SessionListItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["cwd"] = item.cwd;
  out["open"] = item.open;
  out["status"] = item.status ? Json(word(*item.status)) : Json(nullptr);
  out["last_active"] = item.last_active ? Json(*item.last_active) : Json(nullptr);
  out["preview"] = item.preview ? Json(*item.preview) : Json(nullptr);
  out["shell"] = item.shell;
  out["engine"] = item.engine ? Json(*item.engine) : Json(nullptr);
  return out;
}

std::vector<SessionListItem> session_history(const SessionManager& manager) {
  // Carries engine_session beside the item, as transcript_summary needs it and the finished list
  // does not.
  struct Source {
    SessionListItem item;
    std::optional<std::string> engine_session;
  };
  std::vector<Source> live, closed;
  {
    auto lock = lock_registry(manager);
    // Filled by position, so the values must follow SessionListItem's field order; the two empty
    // ones are last_active and preview, set later from the transcript.
    for (const auto& s : manager->registry.sessions)
      live.push_back({{s.info.id, s.info.title, s.info.cwd, true, s.info.status, {}, {}, s.info.shell, s.info.engine},
                      s.engine_session});
    for (const auto& r : manager->registry.recent)
      closed.push_back({{r.id, r.title, r.cwd, false, std::nullopt, {}, {}, false, r.engine}, r.engine_session});
  }
  auto summarise = [](Source& source) {
    if (auto summary = agents::transcript_summary(source.item.id, source.item.engine, source.engine_session)) {
      source.item.last_active = summary->last_active;
      source.item.preview = summary->preview;
    }
  };
  std::for_each(live.begin(), live.end(), summarise);
  std::for_each(closed.begin(), closed.end(), summarise);
  std::stable_sort(closed.begin(), closed.end(), [](const Source& a, const Source& b) {
    // When a time is missing, the entry that has one goes first, and two without compare equal,
    // which keeps the ordering strict as the sort requires. Times 50, none, 90 come out as 90, 50,
    // none.
    if (!a.item.last_active || !b.item.last_active) return a.item.last_active.has_value() && !b.item.last_active;
    return *a.item.last_active > *b.item.last_active;
  });
  std::vector<SessionListItem> out;
  out.reserve(live.size() + closed.size());
  for (auto& s : live) out.push_back(std::move(s.item));
  for (auto& s : closed) out.push_back(std::move(s.item));
  return out;
}

model::Settings settings_snapshot(const SessionManager& manager) {
  auto lock = lock_registry(manager);
  // The copy is made before the lock is released, so the caller can read it without locking.
  return manager->registry.settings;
}

std::optional<std::string> active_session_id(const SessionManager& manager) {
  auto lock = lock_registry(manager);
  auto& registry = manager->registry;
  if (registry.active && live::find_session(registry, *registry.active)) return registry.active;
  return std::nullopt;
}

std::string session_folder(const SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  return live::require_session(manager->registry, id).info.cwd;
}

}  // namespace qb::session::api
