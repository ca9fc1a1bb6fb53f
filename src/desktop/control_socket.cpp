#include "desktop/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::desktop {

namespace {

std::string text_member(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> optional_text_member(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void forward(const Json& message, ControlHandlers& handlers) {
  try {
    handlers.emit_to_windows("microbrowser", message);
  } catch (const std::exception&) {
  }
  handlers.replay_event(message);
}

Json notify_reply(const Json& message, ControlHandlers& handlers) {
  if (!handlers.notifier_ready()) return Json{{"ok", false}, {"error", "notifications aren't ready yet"}};
  auto refused = handlers.notify_session(text_member(message, "session"), optional_text_member(message, "title"),
                                         text_member(message, "message"));
  if (refused) return Json{{"ok", false}, {"error", *refused}};
  return Json{{"ok", true}};
}

// Handles one line; false when the connection must close.
bool handle_line(std::string_view line, int reply_fd, ControlHandlers& handlers) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_utf8(line)) return false;
  Json message;
  try {
    message = parse_json_strict(line);
  } catch (const std::exception&) {
    return true;  // not JSON: skipped
  }
  std::optional<Json> reply = handle_control_message(std::move(message), handlers);
  if (reply && reply_fd >= 0) {
    try {
      write_all(reply_fd, reply->dump() + "\n", "writing a control reply");
    } catch (const Error&) {
    }
  }
  return true;
}

}  // namespace

std::optional<Json> handle_control_message(Json message, ControlHandlers& handlers) {
  std::string type;
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end() && it->is_string()) type = it->get<std::string>();
  }
  if (type == "notify") return notify_reply(message, handlers);
  if (type == "remote_browser") return handlers.run_remote_browser_request(message);
  if (type == "show") {
    handlers.show_main_window();
    return std::nullopt;
  }
  if (type == "open_browser") {
    handlers.open_in_microbrowser(text_member(message, "url"));
    return std::nullopt;
  }
  if (type == "run_start") message["popped"] = handlers.window_exists("microbrowser");
  forward(message, handlers);
  return std::nullopt;
}

UniqueFd bind_control_socket(const std::filesystem::path& path) {
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof(address.sun_path))
    throw Error("the socket path is too long").context("binding " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  ::unlink(text.c_str());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) throw os_error(errno, "binding " + text);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw os_error(errno, "binding " + text);
  // The data folder is 0700, so nobody else reaches the socket before it is narrowed here.
  if (::chmod(text.c_str(), 0600) != 0) throw os_error(errno, "binding " + text);
  if (::listen(fd.get(), 64) != 0) throw os_error(errno, "binding " + text);
  return fd;
}

void accept_control_connections(UniqueFd listener, std::shared_ptr<ControlHandlers> handlers) {
  for (;;) {
    int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;  // shut down: no more connections
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors: do not spin
      continue;
    }
    UniqueFd owned{connection};
    try {
      std::thread(serve_control_connection, std::move(owned), handlers).detach();
    } catch (const std::system_error&) {
      std::fprintf(stderr, "failed to spawn thread\n");
      return;
    }
  }
}

void serve_control_connection(UniqueFd connection, std::shared_ptr<ControlHandlers> handlers) {
  UniqueFd reply{::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0)};
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(connection.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t scanned = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t newline; (newline = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      if (newline - start > kControlLineLimit) return;
      if (!handle_line(std::string_view(pending).substr(start, newline - start), reply.get(), *handlers)) return;
      start = newline + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kControlLineLimit) return;
  }
  // The last line may end with the stream.
  if (!pending.empty() && pending.size() <= kControlLineLimit) handle_line(pending, reply.get(), *handlers);
}

}  // namespace qb::desktop
