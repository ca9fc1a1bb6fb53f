// The session registry: every open tab of the session workbench as a live session (its info,
// terminal output and screen, chat log and running program), together with the session
// settings and the recently closed sessions, behind one lock. SessionManager is the handle every
// session operation takes; the publishing steps here (terminal text, chat items, status) are the
// only way output leaves a session, as SessionEvents through the sink the desktop gives.
//
// Locking: one mutex guards SessionRegistry. It is held for short steps only, never while a
// program is started, stopped or waited for, nor while a file is written (sessions.json is
// written from a snapshot taken under it, after it is let go). Lock order: registry, then
// grading, a chat process's stderr tail, the input writers.
// Events raised under the lock keep their order; the sink never blocks nor calls back in here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/thread_group.hpp"
#include "platform/terminal/screen.hpp"
#include "platform/time.hpp"
#include "session/info_events.hpp"
#include "session/live/grading.hpp"
#include "session/live/keep_awake.hpp"
#include "session/live/worktrees.hpp"
#include "session/model/saved_state.hpp"
#include "session/model/side_files.hpp"
#include "session/model/state_writer.hpp"
#include "session/process_stop.hpp"
#include "session/terminal/backlog.hpp"

namespace qb::session::live {

// A terminal's size in character cells.
struct TerminalSize {
  uint16_t rows = 30;
  uint16_t cols = 100;
  bool operator==(const TerminalSize&) const = default;
};

// An MCP server offered to agents that accept server configuration.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};

// What the desktop gives agents started with the `agent` flag; replaced whole, copied per start.
struct AgentContext {
  std::string instructions;
  std::vector<McpServer> mcp_servers;
  // Extra words for Claude Code starts of agent sessions (in place of claude_extra_args).
  std::vector<std::string> claude_args;
  // (session folder, user message) → extra text for a protocol agent's first prompt.
  std::function<std::optional<std::string>(const std::string&, const std::string&)> prompt_hook;
  // (engine session id or session id, session folder), called after an agent tab closes.
  std::function<void(const std::string&, const std::string&)> session_end_hook;
};

// A coding agent the user started by hand in a shell tab, as the discovery pass found it.
struct AgentDiscovery {
  std::string folder;  // the tab's folder when the agent was found
  Time started_at;     // the agent process's start
  uint32_t pid = 0;
};

// One open tab.
struct LiveSession {
  explicit LiveSession(SessionInfo info);

  SessionInfo info;
  std::optional<std::string> engine_session;  // the agent's own session id; saved, never sent
  std::vector<ChatItem> chat_log;             // an item's seq is its index
  terminal::Backlog output_backlog;
  uint64_t output_total = 0;  // terminal bytes ever received: the next pty event's offset
  qb::terminal::Screen screen;
  std::vector<std::string> pending_notes;  // observation notes for the next prompt
  SessionProcess process;
  uint64_t generation = 0;  // raised by every (re)start; older threads change nothing
  TerminalSize size;
  bool title_asked = false;
  bool start_here = false;  // the home-folder question was answered "here" or "always"
  // A shell tab's hand-started agent: its kind is info.cli_agent, its own session id (once
  // known) cli_agent_session, its process `discovery`.
  std::optional<std::string> cli_agent_session;
  std::optional<AgentDiscovery> discovery;
};

// Everything behind the registry lock.
struct SessionRegistry {
  std::vector<std::string> claude_extra_args;
  model::Settings settings;
  std::vector<LiveSession> sessions;  // tab order
  std::vector<model::RecentSession> recent;  // newest first
  std::optional<std::string> instructions_text;
  std::optional<AgentContext> agent_context;
  std::optional<std::string> active;
};

// Receives every event; must not block nor call into the registry.
using EventSink = std::function<void(const SessionEvent&)>;

// The folders the user trusts for coding agents, shared by the process under its own lock.
struct TrustedFoldersStore {
  std::mutex mutex;
  model::TrustedFolders record;
};

// The files made through the workbench, per session, under their own lock (never taken while
// the registry lock is held).
struct FilesMadeStore {
  std::mutex mutex;
  model::FilesMade record;
};

// Set once the manager shuts down or goes away; the background threads wait on it between
// ticks so that they end at once.
class StopSignal {
 public:
  void stop();
  bool stopped();
  // Sleeps up to `limit`; true when stopped (now or meanwhile).
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// How a manager is built (the session loader fills it from the data folder).
struct ManagerOptions {
  std::filesystem::path state_file;  // sessions.json; the open-tab notes go beside it
  EventSink emit;
  std::shared_ptr<Grading> grading;      // none: UserDecides
  std::shared_ptr<Worktrees> worktrees;  // none: KeepWorktrees
  model::TrustedFolders trusted_folders;
  model::FilesMade files_made;
  async::ThreadGroup::Maker make_thread;  // none: std::thread
  model::SessionStateFile::Report report;  // where state-file notices go; none: standard error
};

// The state a SessionManager shares. Members other than `registry` have their own locks or none.
struct ManagerState {
  explicit ManagerState(ManagerOptions options);
  ~ManagerState();

  std::filesystem::path state_file;
  std::mutex mutex;  // the registry lock
  SessionRegistry registry;
  EventSink emit;
  std::mutex keep_awake_mutex;
  std::unique_ptr<KeepAwake> keep_awake;  // none until start_keep_awake
  std::atomic<bool> busy_flag{false};
  std::shared_ptr<Grading> grading;
  std::shared_ptr<Worktrees> worktrees;
  TrustedFoldersStore trusted_folders;
  FilesMadeStore files_made;
  model::SessionStateWriter saver;  // snapshots taken under the registry lock, written outside it
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  async::ThreadGroup threads;  // declared last: joined before the rest goes
};

// The handle every session operation takes: cheap to copy, all copies share one state.
class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<ManagerState> state) : state_(std::move(state)) {}
  static SessionManager make(ManagerOptions options);

  ManagerState* operator->() const { return state_.get(); }
  ManagerState& operator*() const { return *state_; }
  std::weak_ptr<ManagerState> weak() const { return state_; }

 private:
  std::shared_ptr<ManagerState> state_;
};

// The registry lock.
std::unique_lock<std::mutex> lock_registry(const SessionManager& manager);

// The live session with exactly this id, or nullptr. Under the lock.
LiveSession* find_session(SessionRegistry& registry, std::string_view id);
// The same, or Error "no session {id}". Under the lock.
LiveSession& require_session(SessionRegistry& registry, std::string_view id);

// Under the lock: counts the bytes into output_total, keeps the last 512 KiB in the backlog,
// feeds the screen and raises `pty` {id, offset: output_total before, data: the new bytes}.
void write_terminal_text(const SessionManager& manager, LiveSession& session, std::string_view bytes);
// Under the lock: appends the item to the chat log and raises `chat` with its index.
void publish_chat_item(const SessionManager& manager, LiveSession& session, ChatItem item);
// Raises an event as it is (under the lock where its order matters).
void emit_event(const SessionManager& manager, SessionEvent event);
// Without the lock: raises `status` {id, status, mode} for the session; nothing when it is gone.
void update_session(const SessionManager& manager, std::string_view id);
// A copy of the session's info, or nothing.
std::optional<SessionInfo> session_info(const SessionManager& manager, std::string_view id);

// The saved form of a live session (sessions.json, the recent list).
model::SavedSession saved_session(const LiveSession& session);

// Takes the registry's saved form (sessions, recent, settings, active) while `held`, the
// registry lock, is held, lets go of the lock, and returns once that form or a newer one is in
// sessions.json: a slow disk holds up the callers that save, never the registry. A failure is
// reported by the state file and otherwise ignored.
void save_sessions(const SessionManager& manager, std::unique_lock<std::mutex> held);

void set_claude_extra_args(const SessionManager& manager, std::vector<std::string> args);
void set_agent_context(const SessionManager& manager, std::optional<AgentContext> context);
// The instructions agents get ("{registry text}\n\n{context instructions}", either alone, or
// "") and a copy of the context's MCP servers.
std::pair<std::string, std::vector<McpServer>> agent_extras(const SessionManager& manager);

// Keep-awake: the inhibitor runs while the holder exists, the keep_awake setting is on and the
// busy flag is on. set_busy_flag acts only on a change.
void set_busy_flag(const SessionManager& manager, bool busy);
void start_keep_awake(const SessionManager& manager);
void keep_awake_changed(const SessionManager& manager);
bool keep_awake_wanted(const SessionManager& manager);

// For quitting: ends keep-awake, stops the background threads and every session's program,
// then waits up to `limit` for the runtime's threads to end.
void shutdown_sessions(const SessionManager& manager,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace qb::session::live
