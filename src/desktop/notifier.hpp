// Desktop notifications for agent sessions: when a session waits for the user, and when an agent
// asks for one (`qb notify` over the control socket). Each is published as a "notify" session
// event to the windows and the phones' broadcast, and as a desktop notification unless the user
// is at the main window and nobody asked for it. One session never repeats the same text within
// two minutes, nor asks twice within five seconds.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/shell_services.hpp"
#include "platform/async/thread_group.hpp"
#include "remote/server/session_server.hpp"
#include "session/info_events.hpp"
#include "session/live/registry.hpp"

namespace qb::desktop {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  Notifier(std::shared_ptr<ShellServices> shell, remote::server::SessionEvents events,
           WallClock clock = [] { return std::chrono::system_clock::now(); });

  // Set once the session registry exists; later calls keep the first handle.
  void set_sessions(session::live::SessionManager sessions);

  // The live session with exactly this id, or nothing (also before set_sessions).
  std::optional<session::SessionInfo> find_live_session(const std::string& id) const;

  // An agent's request: nothing when published, else "no Quillbarrow session {} is running
  // here", "empty message" or "the same notification was just sent".
  std::optional<std::string> notify_session(const std::string& id, const std::optional<std::string>& title,
                                            const std::string& message);
  // Publishes unless the repeat rules hold it back (then false).
  bool show_session_notification(const session::SessionInfo& session, const std::string& title,
                                 const std::string& message, const std::string& reason);
  // The notification for a session that now waits for the user.
  void notify_waiting(const std::string& id);
  // Queues notify_waiting for a status event to `waiting`; the notifier's one thread works
  // through the queue in order.
  void on_session_event(const session::SessionEvent& event);

 private:
  std::shared_ptr<ShellServices> shell_;
  remote::server::SessionEvents events_;
  WallClock clock_;
  mutable std::mutex sessions_mutex_;
  std::optional<session::live::SessionManager> sessions_;
  std::mutex last_mutex_;
  std::map<std::string, std::pair<std::chrono::system_clock::time_point, std::string>> last_;
  // The sessions whose waiting is still to be told, and whether the thread telling it runs.
  std::mutex waiting_mutex_;
  std::deque<std::string> waiting_;
  bool telling_ = false;
  async::ThreadGroup teller_;  // declared last: joined before the rest goes

  // The teller's body: notify_waiting for each queued session until the queue is empty.
  void tell_waiting();
};

// The body as notifications show it: white-space runs made one blank, ends trimmed, at most 240
// characters (longer: the first 239 and "…").
std::string notification_body(std::string_view message);

// What a waiting session asks, for its notification's body.
std::string waiting_message(const session::SessionInfo& session, const std::vector<session::ChatItem>& transcript);

}  // namespace qb::desktop
