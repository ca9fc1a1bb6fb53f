/*
 * Runs the state that all copies of a SessionManager share: finds live sessions, raises their
 * events, saves snapshots, and drives keep-awake and shutdown. Functions given a LiveSession or
 * SessionRegistry reference expect the caller to hold the registry lock, while those given just
 * the manager and an id or setting take it themselves. The mutex is not recursive, so the second
 * kind must not be called with it held. Slow work, such as writing the file or stopping programs,
 * runs on copies or moved-out values after the lock is released.
 */
#include "session/live/registry.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace qb::session::live {

namespace {

constexpr int kScreenScrollback = 0;

}  // namespace

// engine_session lives outside `info`, so copying the info fields does not cover it.
model::SavedSession saved_session(const LiveSession& session) {
  model::SavedSession out;
  model::copy_session_fields(out, session.info);
  out.engine_session = session.engine_session;
  return out;
}

// The screen starts at the same 30 rows by 100 columns that the `size` member defaults to.
LiveSession::LiveSession(SessionInfo info_)
    : info(std::move(info_)), screen(TerminalSize{}.rows, TerminalSize{}.cols, kScreenScrollback) {}

void StopSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter cannot miss it between checking the flag and going to
    // sleep.
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns true at once when already stopped; a
  // timeout gives false.
  return cv_.wait_for(lock, limit, [this] { return stopped_; });
}

// Missing grading and worktrees get their default implementations here, so neither pointer is null
// later. state_file is copied, not moved, because the saver needs the path too.
ManagerState::ManagerState(ManagerOptions options)
    : state_file(options.state_file),
      emit(std::move(options.emit)),
      grading(options.grading ? std::move(options.grading) : std::make_shared<UserDecides>()),
      worktrees(options.worktrees ? std::move(options.worktrees) : std::make_shared<KeepWorktrees>()),
      saver(options.state_file, std::move(options.report)),
      threads(std::move(options.make_thread)) {
  trusted_folders.record = std::move(options.trusted_folders);
  files_made.record = std::move(options.files_made);
  // Calling an empty std::function throws; the no-op sink lets the publishing steps call emit
  // unchecked.
  if (!emit) emit = [](const SessionEvent&) {};
}

ManagerState::~ManagerState() {
  // The background threads hold only weak references; wake them so the join below is quick.
  stop->stop();
  // Waits without a limit, unlike shutdown_sessions, while the other members still exist.
  threads.join_all();
}

SessionManager SessionManager::make(ManagerOptions options) {
  return SessionManager(std::make_shared<ManagerState>(std::move(options)));
}

std::unique_lock<std::mutex> lock_registry(const SessionManager& manager) {
  return std::unique_lock<std::mutex>(manager->mutex);
}

// The pointer goes into the sessions vector: adding or removing a session can invalidate it, so it
// must not be kept past the lock.
LiveSession* find_session(SessionRegistry& registry, std::string_view id) {
  for (LiveSession& session : registry.sessions) {
    if (session.info.id == id) return &session;
  }
  return nullptr;
}

LiveSession& require_session(SessionRegistry& registry, std::string_view id) {
  LiveSession* session = find_session(registry, id);
  if (!session) fail("no session {}", id);
  return *session;
}

void write_terminal_text(const SessionManager& manager, LiveSession& session, std::string_view bytes) {
  // Taken before the count is raised: with 100 bytes so far and 20 new ones, the event says offset
  // 100 and the total becomes 120.
  const uint64_t offset = session.output_total;
  session.output_total += bytes.size();
  session.output_backlog.append(bytes);
  session.screen.feed(bytes);
  manager->emit(event::Pty{session.info.id, offset, std::string(bytes)});
}

void publish_chat_item(const SessionManager& manager, LiveSession& session, ChatItem item) {
  // Appended first, so that size() - 1 is this item's index: the first item is published as 0.
  session.chat_log.push_back(item);
  manager->emit(event::Chat{session.info.id, session.chat_log.size() - 1, std::move(item)});
}

void emit_event(const SessionManager& manager, SessionEvent event) { manager->emit(event); }

// session_info takes the lock and releases it again before the event is raised from the copy.
void update_session(const SessionManager& manager, std::string_view id) {
  std::optional<SessionInfo> info = session_info(manager, id);
  if (info) manager->emit(event::StatusChanged{info->id, info->status, info->mode});
}

std::optional<SessionInfo> session_info(const SessionManager& manager, std::string_view id) {
  auto lock = lock_registry(manager);
  LiveSession* session = find_session(manager->registry, id);
  if (!session) return std::nullopt;
  return session->info;
}

// Takes the lock by value: the caller gives it up by moving it in. The registry is read only
// before the unlock; after that just the snapshot number is used to wait for the write.
void save_sessions(const SessionManager& manager, std::unique_lock<std::mutex> held) {
  const SessionRegistry& registry = manager->registry;
  std::vector<model::SavedSession> sessions;
  sessions.reserve(registry.sessions.size());
  for (const LiveSession& session : registry.sessions) sessions.push_back(saved_session(session));
  const uint64_t snapshot =
      manager->saver.take(model::saved_state_json(registry.settings, sessions, registry.recent, registry.active));
  held.unlock();
  manager->saver.write_through(snapshot);
}

void set_claude_extra_args(const SessionManager& manager, std::vector<std::string> args) {
  auto lock = lock_registry(manager);
  manager->registry.claude_extra_args = std::move(args);
}

void set_agent_context(const SessionManager& manager, std::optional<AgentContext> context) {
  std::optional<AgentContext> old;
  {
    auto lock = lock_registry(manager);
    old = std::exchange(manager->registry.agent_context, std::move(context));
  }
  // The old context (and its hooks) goes without the lock held.
}

std::pair<std::string, std::vector<McpServer>> agent_extras(const SessionManager& manager) {
  auto lock = lock_registry(manager);
  const SessionRegistry& r = manager->registry;
  std::string text;
  // Points into the registry, so it is valid only under the lock; what is returned are copies.
  const std::string* context_text = r.agent_context ? &r.agent_context->instructions : nullptr;
  if (r.instructions_text && context_text) {
    text = fmt::format("{}\n\n{}", *r.instructions_text, *context_text);
  } else if (r.instructions_text) {
    text = *r.instructions_text;
  } else if (context_text) {
    text = *context_text;
  }
  std::vector<McpServer> servers;
  if (r.agent_context) servers = r.agent_context->mcp_servers;
  return {std::move(text), std::move(servers)};
}

bool keep_awake_wanted(const SessionManager& manager) {
  bool setting = false;
  {
    auto lock = lock_registry(manager);
    setting = manager->registry.settings.keep_awake;
  }
  return setting && manager->busy_flag.load();
}

void keep_awake_changed(const SessionManager& manager) {
  // Worked out before keep_awake_mutex is taken, so that this mutex and the registry lock are
  // never held together here.
  bool want = keep_awake_wanted(manager);
  std::lock_guard lock(manager->keep_awake_mutex);
  if (manager->keep_awake) manager->keep_awake->apply(want);
}

void start_keep_awake(const SessionManager& manager) {
  bool want = keep_awake_wanted(manager);
  std::lock_guard lock(manager->keep_awake_mutex);
  // A second call keeps the existing holder and just applies the current wish to it.
  if (!manager->keep_awake) manager->keep_awake = std::make_unique<KeepAwake>();
  manager->keep_awake->apply(want);
}

void set_busy_flag(const SessionManager& manager, bool busy) {
  // exchange sets the flag and tells the old value in one step, so when several threads raise it
  // at once, one of them sees the change. Needs the registry lock free, as keep_awake_changed
  // takes it.
  if (manager->busy_flag.exchange(busy) != busy) keep_awake_changed(manager);
}

void shutdown_sessions(const SessionManager& manager, std::chrono::milliseconds limit) {
  std::unique_ptr<KeepAwake> holder;
  {
    std::lock_guard lock(manager->keep_awake_mutex);
    // With the holder moved out, a later keep_awake_changed finds none and does nothing.
    holder = std::move(manager->keep_awake);
  }
  if (holder) holder->apply(false);
  manager->stop->stop();
  std::vector<SessionProcess> processes;
  {
    auto lock = lock_registry(manager);
    for (LiveSession& session : manager->registry.sessions) {
      // Leaves an empty process behind, so the program is handed over for stopping once; the
      // stopping itself happens below, without the lock.
      processes.push_back(std::exchange(session.process, SessionProcess{}));
    }
  }
  for (SessionProcess& process : processes) stop_session_process(std::move(process));
  manager->threads.join_all(limit);
}

}  // namespace qb::session::live
