/*
 * Connects the paired-device watch to the running app by giving it the session runtime's busy
 * flag, the shell's autostart entry and the open-at-login setting. The watch runs detached on the
 * app's runtime, so it owns what it drives through shared pointers but reaches the sessions
 * through weak ones, locked for each use, and does not keep them alive.
 */
#include "desktop/app/paired_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "desktop/shell/desktop_files.hpp"
#include "desktop/shell/settings.hpp"
#include "session/api/lifecycle_commands.hpp"

namespace qb::desktop::app {

namespace {

namespace asio = boost::asio;
using session::live::ManagerState;
using session::live::SessionManager;

// The session runtime's keep-awake flag, reached while the sessions exist.
class SessionBusyFlag : public sync::BusyFlag {
 public:
  explicit SessionBusyFlag(std::weak_ptr<ManagerState> sessions) : sessions_(std::move(sessions)) {}
  void set_busy_flag(bool busy) override {
    if (auto state = sessions_.lock()) session::live::set_busy_flag(SessionManager(state), busy);
  }

 private:
  std::weak_ptr<ManagerState> sessions_;
};

// The watch keeps references to what it drives; the coroutine's own frame owns them.
asio::awaitable<void> run_watch(std::shared_ptr<sync::Inner> inner, std::shared_ptr<sync::BusyFlag> busy,
                                std::shared_ptr<sync::StartAtLogin> login, std::function<bool()> open_at_login,
                                std::chrono::steady_clock::duration interval) {
  co_await sync::watch_paired_devices(std::move(inner), *busy, *login, std::move(open_at_login), interval);
}

}  // namespace

std::shared_ptr<ShellStartAtLogin> ShellStartAtLogin::for_this_app() {
  std::error_code ec;
  // On Linux this link leads to the running program's file. The overload with an error code does
  // not throw; a failed read yields an empty path.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return std::make_shared<ShellStartAtLogin>(shell::app_settings().product_name, executable);
}

bool ShellStartAtLogin::is_enabled() { return shell::autostart_enabled(name_); }
void ShellStartAtLogin::enable() { shell::enable_autostart(name_, executable_); }
void ShellStartAtLogin::disable() { shell::disable_autostart(name_); }

void start_paired_device_watch(DesktopContext& context, std::shared_ptr<sync::Inner> inner,
                               std::shared_ptr<sync::StartAtLogin> login,
                               std::chrono::steady_clock::duration interval) {
  // Without a manager the weak pointer is empty and its `lock()` gives null, so "no sessions yet"
  // and "sessions gone" take the same path below.
  std::weak_ptr<ManagerState> sessions = context.manager ? context.manager->weak() : std::weak_ptr<ManagerState>();
  auto open_at_login = [sessions] {
    auto state = sessions.lock();
    // The setting is read at each call, so a change the user makes counts from the next time the
    // watch asks.
    return state && session::api::settings_snapshot(SessionManager(state)).open_at_login;
  };
  asio::co_spawn(context.runtime->io(),
                 run_watch(std::move(inner), std::make_shared<SessionBusyFlag>(sessions), std::move(login),
                           std::move(open_at_login), interval),
                 asio::detached);
}

}  // namespace qb::desktop::app
