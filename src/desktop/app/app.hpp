// The desktop face: the window shell, the set-up and the command handler put together.
#pragma once

#include <string>
#include <vector>

namespace qb::desktop::app {

// Runs the desktop app until it quits and returns the process's exit status. `args` are the
// process arguments, program name first. A second copy of the app ends with status 0; a set-up
// failure ends with "Failed to setup app: {}" on standard error and status 1.
int run_desktop_app(const std::vector<std::string>& args);

}  // namespace qb::desktop::app
