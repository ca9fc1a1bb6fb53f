// The window shell on GTK 3 and WebKitGTK 4.1: the main loop, one web view per window showing
// the UI from the app scheme, the IPC channel from the pages (a script-message handler with
// replies, every call carrying this run's invoke key), app events to every window, the tray and
// desktop notifications. Everything GTK is confined to this file's implementation, which runs
// only in the desktop face: the command line never loads these libraries.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/app_context.hpp"
#include "desktop/shell/page_calls.hpp"
#include "desktop/shell_services.hpp"

namespace qb::desktop::shell {

// Answers one of the app's own commands for a page: the reply value, or an exception whose chain
// text goes back to the page as the call's error. Runs on the executor that the call's lane
// names, never on the UI thread.
using CommandHandler = AppCommandHandler;

// Where a page's call runs, chosen by its key and arguments: one of the app's thread pools.
// Called on the UI thread, so it only chooses.
using CallLane = std::function<boost::asio::any_io_executor(const PageCall& call)>;

struct WindowSpec {
  std::string label;  // "main"
  std::string page;   // the path in the asset table, "/index.html"
  std::string title;
  int width = 1100;
  int height = 760;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
};

// The window a settings entry describes.
WindowSpec window_spec(const WindowSettings& settings);

class GtkShell : public ShellServices {
 public:
  // Initialises GTK and keeps the context. Throws "cannot open the display" when there is none.
  // `automation`: the windows may be driven by WebKit's WebDriver, which is honoured only when
  // that driver started this process (it names its inspector address in WEBKIT_INSPECTOR_SERVER).
  static std::shared_ptr<GtkShell> open(AppContext context, bool automation = false);

  // Before run(): the handler of the app's own commands, and where each call a page makes runs
  // (the context's command authority decides it there first).
  virtual void set_command_handler(CommandHandler handler, CallLane lane) = 0;
  // Creates a hidden window showing `spec.page`, at its saved place. On the UI thread.
  virtual void create_window(const WindowSpec& spec) = 0;
  // Runs `on_start` on the UI thread once the loop runs, then the loop until exit(); returns the
  // exit status. Calls from pages wait until start_ended() (or until `on_start` throws).
  virtual int run(std::function<void()> on_start) = 0;
  // The app's start has ended: the calls that waited for it go to their lanes in the order they
  // came, and later ones go at once. UI thread.
  virtual void start_ended() = 0;
  // Runs `work` on the UI thread once the loop has nothing more urgent to do (the windows'
  // drawing, the web processes' messages and the page files they ask for come first). Callable
  // from any thread.
  virtual void when_idle(std::function<void()> work) = 0;
  // A window of its own that says the app could not start: `title`, then `reason` (which can be
  // selected and copied) and `advice`. On the UI thread; returns once the user has closed it.
  virtual void show_failure(const std::string& title, const std::string& reason, const std::string& advice) = 0;
};

}  // namespace qb::desktop::shell
