/*
 * Carries the program from its arguments to its exit status. The shell and the main window come
 * first, then the context and the command handler, and setup runs in the callback handed to the
 * loop. One context serves both the handler and that callback.
 */
#include "desktop/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "desktop/commands.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "platform/error.hpp"

namespace qb::desktop {

namespace {

// Detached threads keep running until the very end, so the process ends without running the
// destructors of static objects they may still use.
[[noreturn]] void end_process(int status) {
  // _exit skips the flush of stdio buffers that a normal exit does, so without this line buffered
  // output would be lost.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int run_desktop_app(const std::vector<std::string>& args) {
  std::shared_ptr<shell::GtkShell> shell;
  try {
    bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();
    shell = shell::GtkShell::open(automation);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building Quillbarrow: %s\n", chain_text(e).c_str());
    end_process(1);
  }
  shell->create_window({"main", "/index.html", "Quillbarrow"});
  auto context = std::make_shared<DesktopContext>(shell, args);
  shell->set_command_handler(
      [context](const std::string& name, const Json& args) { return run_desktop_command(*context, name, args); });
  int status = shell->run([context] {
    try {
      if (app_setup(*context) == SetupOutcome::leave) end_process(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to setup app: %s\n", chain_text(e).c_str());
      end_process(1);
    }
  });
  end_process(status);
}

}  // namespace qb::desktop
