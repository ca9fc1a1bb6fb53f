// The shell's own commands that need no window: the app module's identity answers, the opener,
// process restart, the updater and the login start entry. Window commands are the GTK shell's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/app_context.hpp"
#include "desktop/shell/page_calls.hpp"
#include "desktop/shell/updater.hpp"

namespace qb::desktop::shell {

struct ShellActions {
  std::function<void()> restart;      // ends this process and starts it again
  std::string opener = "xdg-open";    // the desktop's URL and folder handler
  std::filesystem::path executable;   // what a login start runs
};

void add_shell_plugins(PageCallRouter& router, const AppContext& context, std::shared_ptr<Updater> updater,
                       ShellActions actions);

// Replaces this process with a new run of the same executable and arguments. Returns only by
// throwing.
[[noreturn]] void restart_process();

}  // namespace qb::desktop::shell
