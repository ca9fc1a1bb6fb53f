// The running app's local control socket, live.sock in the data folder: other processes of the
// same user send it one JSON value a line (show the window, notify for a session, open the
// microbrowser, a remote-browser request, a web test's run events). "notify" and
// "remote_browser" are answered, and so is a line that is not JSON, one compact JSON line each.
// The socket is served on the app's async runtime: an acceptor coroutine, one coroutine per
// connection, each message handled on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop {

// A line longer than this closes the connection: a client cannot make the app hold an
// unbounded line in memory.
inline constexpr std::size_t kControlLineLimit = std::size_t{16} << 20;

// Bounds on what clients can hold.
struct ControlLimits {
  // The time a connection has to send its next whole line (and to take a reply); the time its
  // message is being handled does not count.
  std::chrono::steady_clock::duration idle_time = std::chrono::minutes(10);
  // Connections open at once. At the cap, the one that has waited longest for its next line
  // is closed for a new one; when every one is being answered, the new one is closed.
  std::size_t max_connections = 64;
};

// What the socket asks of the rest of the app. Called on a thread of the blocking pool.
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

// Splits what a connection sends into lines, holding at most `limit` bytes of a line.
class ControlLineReader {
 public:
  explicit ControlLineReader(std::size_t limit = kControlLineLimit) : limit_(limit) {}
  // Takes the next bytes read. False, and nothing of them kept, when a line would grow past the
  // limit; every later call is false too.
  bool feed(std::string_view bytes);
  // The next whole line, without its "\n" and a "\r" just before it; nothing until one is whole.
  std::optional<std::string> next_line();
  // At the end of the stream: the last line when it did not end with "\n" (a final "\r" taken
  // off); nothing when no byte is left.
  std::optional<std::string> finish();

 private:
  std::size_t limit_;
  std::string pending_;       // bytes not yet handed out as lines, from `taken_` on
  std::size_t taken_ = 0;     // start of the first line not handed out
  std::size_t scanned_ = 0;   // no "\n" in pending_ from taken_ up to here
  std::size_t open_line_ = 0; // length of the line still open at the end of pending_
  bool failed_ = false;
};

// What one line of the socket is.
struct ControlLine {
  enum class Kind {
    blank,     // empty or only white space: nothing to do
    message,   // `value` is the message
    not_json,  // skipped, unanswered
    not_utf8,  // the connection closes
  };
  Kind kind = Kind::blank;
  Json value;
};
ControlLine read_control_line(std::string_view line);

// What one message does; the reply, when the message type has one. An error of an answered
// type is its reply, {"error": text, "ok": false}; that of another type is thrown.
std::optional<Json> handle_control_message(Json message, ControlHandlers& handlers);

// Serves live.sock until destroyed. No connection holds up another or the acceptor: a message
// being handled (a remote-browser request waits for its browser) takes a thread of the blocking
// pool, an idle connection none.
class ControlServer {
 public:
  // Starts accepting on `listener` (from bind_control_socket) on `runtime`, which outlives the
  // server. Throws the system's error when the listener cannot be taken over.
  ControlServer(async::Runtime& runtime, UniqueFd listener, std::shared_ptr<ControlHandlers> handlers,
                ControlLimits limits = {});
  // Closes the listener and every connection and waits until their coroutines have ended (a
  // message being handled is finished first). Not from a thread of the runtime.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qb::desktop
