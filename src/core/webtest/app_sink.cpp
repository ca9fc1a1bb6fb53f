#include "core/webtest/app_sink.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/dump.hpp"

namespace qb::core::webtest {

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `line` before `deadline`, waiting for room with poll; false when the socket
// fails or the time runs out.
bool send_before(int fd, std::string_view line, Clock::time_point deadline) {
  while (!line.empty()) {
    ssize_t n = write_some(fd, line, WriteBy::send_nowait);
    if (n > 0) {
      line.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path app_socket_path() { return data_dir() / "live.sock"; }

AppSink::AppSink(UniqueFd socket, std::chrono::milliseconds send_limit)
    : state_(std::make_shared<State>()), limit_(send_limit) {
  state_->socket = std::move(socket);
}

void AppSink::operator()(const Json& value) const {
  if (dropped()) return;  // frames are large: not even written out once the app is given up
  const std::string line = dump_json(value) + "\n";
  std::lock_guard guard(state_->lock);
  if (state_->dropped) return;
  // A line cut off part-way would corrupt every later one, so a stalled or broken socket is
  // given up for good rather than written to again.
  if (!send_before(state_->socket.get(), line, Clock::now() + limit_)) {
    state_->dropped = true;
    state_->socket.reset();
  }
}

bool AppSink::dropped() const {
  std::lock_guard guard(state_->lock);
  return state_->dropped;
}

UniqueFd connect_app_socket() {
  const std::filesystem::path path = app_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) fail("the socket path {} is too long", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw os_error(errno, "creating a socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw os_error(errno, "connecting to " + text);
  return fd;
}

std::optional<AppSink> connect_app_sink() {
  try {
    return AppSink(connect_app_socket());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qb::core::webtest
