// The desktop app's start-up, on the UI thread: first what the main window waits for (the app
// lock, the application state, the session manager and notifier, live.sock), then the rest (the
// tray, what the coding agents get of the memory, usage counting, the schedule runner and the
// background threads), each part in a fixed order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/context.hpp"

namespace qb::desktop::app {

enum class SetupOutcome {
  running,  // the app runs
  leave,    // another copy owns the data folder: the process ends with status 0
};

// What comes before the main window shows, then its showing unless started at login. Throws "Quillbarrow failed to start: {}" (the cause's
// chain in the placeholder) when the data folder or the application state cannot be had, and the
// session manager's own error when it fails: then no window has shown. live.sock is served by
// the end, so that a second copy started from then on hands over to this one; a control socket
// that cannot be bound writes one line to standard error and stays off.
SetupOutcome setup_before_window(DesktopContext& context);

// The rest of the start, to run in this order once `setup_before_window` has returned `running`.
// Each step is short, so that a caller on the UI thread can let its loop run between them. A
// step throws the shell's error when the tray cannot be built; every other service that cannot
// start writes one line to standard error and stays off. The peer endpoint starts on a thread of
// its own (start_peer_endpoint) unless `start_endpoint` is false.
std::vector<std::function<void()>> setup_after_window(DesktopContext& context, bool start_endpoint = true);

// Both parts at once, the errors as above.
SetupOutcome app_setup(DesktopContext& context, bool start_endpoint = true);

// The tray menu's handler: "tray:open" shows the window, "tray:quit" ends the app with status 0,
// anything else does nothing.
void on_tray_menu(ShellServices& shell, std::string_view id);

// Runs `body` on a thread of `threads`; a thread that cannot be made ends the process, as no part
// of the app can go on without its background work.
void spawn_or_abort(async::ThreadGroup& threads, std::function<void()> body);

// Thread body: installs the built-in testing skills unless the web_tests feature is switched off;
// one line on standard error per failed folder.
void install_testing_skills();

// Thread body: starts the graph-memory containers when the memory_graph feature is on. Failures
// go to the memory log ("stack up: {}") and standard error ("memory stack: {}").
void start_memory_stack();

// Binds live.sock in the data folder and serves it on the app's runtime (context.control).
// Throws the bind's error.
void start_control_socket(DesktopContext& context, const std::filesystem::path& socket_path);

}  // namespace qb::desktop::app
