// The microbrowser as the app shows and drives it: docked in the main window or popped out in
// its own window, its browser actions from the web UI, from live.sock and from paired devices,
// the clean-up of a browser an earlier run left behind, and closing it when the app exits.
#pragma once

#include <memory>
#include <string>

#include "core/webtest/microbrowser.hpp"
#include "desktop/context.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop::microbrowser {

inline constexpr const char* kWindowLabel = "microbrowser";
inline constexpr const char* kDockEvent = "microbrowser-dock";
// How long the exit waits for the browser to close.
inline constexpr std::chrono::seconds kExitCloseLimit{5};

// What the microbrowser reaches of the app; copies of the context's shared values, so that
// background work keeps them alive.
struct MicrobrowserApp {
  std::shared_ptr<ShellServices> shell;
  std::shared_ptr<async::Runtime> runtime;
  std::shared_ptr<core::webtest::BrowserSlot> slot;
  std::shared_ptr<remote::browsers::BrowserRegistry> browsers;  // none until registered
  std::shared_ptr<AppState> state;
  std::shared_ptr<remote::server::MicrobrowserHub> relay;
  std::optional<session::live::SessionManager> sessions;
  async::ThreadGroup* threads = nullptr;  // the context's: where the opening and closing run
};

MicrobrowserApp microbrowser_app(const DesktopContext& context);

// The commands microbrowser_dock, microbrowser_popout and microbrowser_replay.
Json microbrowser_command(const MicrobrowserApp& app, const std::string& name);
// microbrowser_browse: one browser action on the slot's browser, with config.toml's test settings.
Json microbrowser_browse(const MicrobrowserApp& app, const Json& request);

// live.sock's open_browser: returns at once; in the background opens the browser at `url`
// unless one is open (errors dropped), then docks it unless it is popped out.
void open_in_microbrowser(const MicrobrowserApp& app, const std::string& url);

// live.sock's remote_browser: the reply line, {"ok": false, "error": "remote browsers aren't
// ready yet"} before the registry exists. Blocks the caller until the browser answers.
Json run_remote_browser_request(const MicrobrowserApp& app, const Json& message);

// Set-up: starts ending a browser left by an earlier run (not awaited).
void start_leftover_cleanup(const MicrobrowserApp& app);

// The run-event rule: at exit the browser is closed (waiting at most kExitCloseLimit) and the
// open agent tabs are written again; a close request of any window but `microbrowser` is
// prevented and the window hidden.
void handle_run_event(const MicrobrowserApp& app, RunEvent& event);

}  // namespace qb::desktop::microbrowser
