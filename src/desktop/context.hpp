// The values the set-up builds once and the app's commands, control socket and servers share,
// each filled at its set-up step and never replaced afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/webtest/microbrowser.hpp"
#include "desktop/app_lock.hpp"
#include "desktop/app_state.hpp"
#include "desktop/control_socket.hpp"
#include "desktop/notifier.hpp"
#include "desktop/shell_services.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/thread_group.hpp"
#include "remote/browsers/registry.hpp"
#include "remote/server/microbrowser_hub.hpp"
#include "remote/server/session_server.hpp"
#include "session/live/registry.hpp"
#include "sync/sync_all.hpp"
#include "team/teammate_fetch.hpp"

namespace qb::desktop {

struct DesktopContext {
  DesktopContext(std::shared_ptr<ShellServices> shell_services, std::vector<std::string> process_args)
      : shell(std::move(shell_services)), args(std::move(process_args)), runtime(std::make_shared<async::Runtime>()) {}

  std::shared_ptr<ShellServices> shell;
  std::vector<std::string> args;  // the process arguments, program name first
  std::shared_ptr<async::Runtime> runtime;  // the app's async runtime
  std::optional<LockHeld> app_lock;

  std::shared_ptr<AppState> state;
  std::shared_ptr<Notifier> notifier;
  std::optional<session::live::SessionManager> manager;
  remote::server::SessionEvents session_events{remote::server::kSessionEventRoom};
  std::shared_ptr<remote::server::MicrobrowserHub> relay;
  std::shared_ptr<remote::browsers::BrowserRegistry> browsers;
  std::shared_ptr<core::webtest::BrowserSlot> browser_slot;  // the one microbrowser
  std::shared_ptr<sync::PeriodicSync> periodic_sync;  // once the peer endpoint runs
  std::shared_ptr<team::TeammateFetchers> teammate_fetchers;  // once the peer endpoint runs with teams
  // The app's own threads (the set-up's probes, the peer endpoint's start, the memory stack's
  // switching, the microbrowser's opening and closing): they use the values above, so they are
  // joined before those go, once the control socket (which starts some) has stopped.
  std::unique_ptr<async::ThreadGroup> threads = std::make_unique<async::ThreadGroup>();
  // live.sock, once served; declared last, so that it stops before the rest goes.
  std::unique_ptr<ControlServer> control;
};

}  // namespace qb::desktop
