// `qb browser-link install`: registers this executable with Chrome as the Browser Link
// extension's native-messaging host.
#pragma once

#include "cli/command.hpp"

namespace qb::cli::commands {

void browser_link_command(const BrowserLinkCommand& action);

}  // namespace qb::cli::commands
