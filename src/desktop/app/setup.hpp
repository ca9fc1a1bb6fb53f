// The desktop app's start-up, run once on the UI thread before the event loop: the app lock,
// the application state, the session manager and notifier, the tray, the control socket and the
// background threads, in a fixed order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "desktop/context.hpp"

namespace qb::desktop::app {

enum class SetupOutcome {
  running,  // the app runs
  leave,    // another copy owns the data folder: the process ends with status 0
};

// Runs the set-up steps. Throws "Quillbarrow failed to start: {}" (the cause's chain in the
// placeholder) when the data folder or the application state cannot be had, and the session
// manager's or the shell's own error when those fail; every other service that cannot start
// writes one line to standard error and stays off.
// The peer endpoint starts on a thread of its own (start_peer_endpoint) unless
// `start_endpoint` is false.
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
