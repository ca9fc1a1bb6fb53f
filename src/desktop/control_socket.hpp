// The running app's local control socket, live.sock in the data folder: other processes of the
// same user send it one JSON value a line (show the window, notify for a session, open the
// microbrowser, a remote-browser request, a web test's run events). Only "notify" and
// "remote_browser" are answered, one compact JSON line each.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fd.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop {

// A line longer than this closes the connection: a client cannot make the app hold an
// unbounded line in memory.
inline constexpr std::size_t kControlLineLimit = std::size_t{16} << 20;

// What the socket asks of the rest of the app. Called on the connection's own thread.
class ControlHandlers {
 public:
  virtual ~ControlHandlers() = default;
  virtual void show_main_window() = 0;
  // False until the notifier is registered.
  virtual bool notifier_ready() = 0;
  // Shows a notification for the agent session; nothing on success, else the refusal's text.
  virtual std::optional<std::string> notify_session(const std::string& session, const std::optional<std::string>& title,
                                                    const std::string& message) = 0;
  // The reply to a remote-browser request; may block until the browser answers.
  virtual Json run_remote_browser_request(const Json& message) = 0;
  // Starts opening the URL in the microbrowser and returns at once.
  virtual void open_in_microbrowser(const std::string& url) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  // Sends an app event to every window; failures are ignored.
  virtual void emit_to_windows(std::string_view event, const Json& payload) = 0;
  // Records a microbrowser event for replay and sends it to paired devices.
  virtual void replay_event(const Json& event) = 0;
};

// Binds live.sock at `path` (a file left there is removed first), 0600 and close-on-exec.
// Errors: "binding {path}" with the system's error.
UniqueFd bind_control_socket(const std::filesystem::path& path);

// Accepts connections until the listener is shut down, each served on a detached thread of its
// own. Returns when the listener yields no more connections.
void accept_control_connections(UniqueFd listener, std::shared_ptr<ControlHandlers> handlers);

// Serves one connection until its peer closes it, a read fails, a line is not UTF-8 or a line
// exceeds kControlLineLimit.
void serve_control_connection(UniqueFd connection, std::shared_ptr<ControlHandlers> handlers);

// What one message does; the reply, when the message type has one. Exposed for the tests of the
// dispatch rules.
std::optional<Json> handle_control_message(Json message, ControlHandlers& handlers);

}  // namespace qb::desktop
