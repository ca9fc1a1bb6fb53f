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
  // Ends the app with this status (from any thread).
  virtual void exit(int status) = 0;
};

}  // namespace qb::desktop
