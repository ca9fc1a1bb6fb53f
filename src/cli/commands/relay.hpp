// `qb relay`: which relay servers this device's peer-to-peer endpoint uses (the [sync] relay
// keys of config.toml), setting one of our own after testing it, going back to the public
// ones, and the connection test (sync/relay_settings).
#pragma once

#include <string>

#include "cli/command.hpp"
#include "core/config.hpp"

namespace qb::cli::commands {

void relay_command(const Commands::Relay& args);

}  // namespace qb::cli::commands
