/*
 * Claims the data folder through a lock file and, when another copy holds it, can ask that copy
 * over a Unix socket to show its window.
 */
#include "desktop/app_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

namespace qb::desktop {

AppLockOutcome take_app_lock(const std::filesystem::path& data_dir) {
  try {
    core::create_data_dir(data_dir);
  } catch (const Error& e) {
    return LockFailed{e.chain_text()};
  }
  try {
    auto held = LockFile::try_lock(data_dir / "app.lock");
    // An empty result means another holder, on which setup_before_window leaves; a thrown error
    // becomes LockFailed, with which the start goes on.
    if (!held) return LockBusy{};
    return LockHeld{std::move(*held)};
  } catch (const Error& e) {
    return LockFailed{e.chain_text()};
  }
}

bool has_background_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

void signal_running_instance(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The closing zero byte must fit too, so a path exactly as long as sun_path is refused; the copy
  // below takes size + 1 bytes.
  if (path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
  try {
    write_all(fd.get(), "{\"type\":\"show\"}\n", "writing to the running app");
  } catch (const Error&) {
    // The running app may not be reading; this copy leaves either way.
  }
}

}  // namespace qb::desktop
