// What the desktop app needs of its window shell (the GTK loop, its windows, tray and
// notifications). Everything else in the app reaches the shell only through this interface, so
// the set-up, the commands and the control socket run against a stand-in in headless tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::desktop {

// The tray menu's ids.
inline constexpr std::string_view kTrayNote = "tray:note";
inline constexpr std::string_view kTrayOpen = "tray:open";
inline constexpr std::string_view kTrayQuit = "tray:quit";

// A window of the app's own UI: its page (path and fragment), title, and inner size and minimum
// inner size in logical pixels.
struct WindowRequest {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// What the run loop reports: the app is exiting, or a window asks to close (`label`). The handler
// sets `prevent_close` to keep the window.
struct RunEvent {
  enum class Kind { exit, close_requested };
  Kind kind = Kind::exit;
  std::string label;
  bool prevent_close = false;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Shows, un-minimises and focuses the window `main`, in that order; nothing when it is
  // missing; errors are ignored. Callable from any thread.
  virtual void show_main_window() = 0;
  // Whether a window with this label exists now. Callable from any thread.
  virtual bool window_exists(std::string_view label) = 0;
  // Whether the window `main` has the input focus.
  virtual bool main_window_focused() = 0;
  // Sends the app event to every window; failures are ignored. Callable from any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Shows a desktop notification; markup in the texts is shown as text. Failures are ignored.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Applies the session settings' theme to `main` (system: left to the desktop).
  virtual void apply_theme(session::Theme theme) = 0;
  // Builds the tray icon with its menu; `on_menu` gets the chosen item's id. Throws the
  // shell's error.
  virtual void build_tray(std::function<void(std::string_view id)> on_menu) = 0;
  // Ends the app with this status (from any thread). The run-event handler hears the exit first.
  virtual void exit(int status) = 0;

  // Window operations by label, callable from any thread; nothing when the window is missing,
  // errors ignored. Shows the window, then focuses it.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Closes it at once, without a close request.
  virtual void destroy_window(std::string_view label) = 0;
  // Opens and shows a new window. Throws the window system's error.
  virtual void open_window(const WindowRequest& window) = 0;
  // Before the loop: hears every run event on the thread that delivers it. Without a handler a
  // close request hides the window.
  virtual void set_run_event_handler(std::function<void(RunEvent&)> handler) = 0;
  // Runs `work` once on the UI thread after the window `main` has shown the first frame of its
  // first page, or will show none (its load failed, its web process ended, it stays hidden): at
  // once when that is past, or when there is no window `main`. For work that the first frame
  // should not compete with. Callable from any thread.
  virtual void after_main_page(std::function<void()> work) = 0;
};

}  // namespace qb::desktop
