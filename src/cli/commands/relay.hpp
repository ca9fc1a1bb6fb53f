// `qb relay`: which relay servers this device's peer-to-peer endpoint uses (the [sync] relay
// keys of config.toml), setting one of our own after testing it, going back to the public
// ones, and the connection test itself.
#pragma once

#include <string>

#include "cli/command.hpp"
#include "core/config.hpp"

namespace qb::cli::commands {

void relay_command(const Commands::Relay& args);

// Starts a throw-away endpoint with exactly the configured own relays, waits (at most 15 s)
// until it is registered with one, closes it and names the relay reached.
std::string relay_connection_test(const core::SyncConfig& sync);

}  // namespace qb::cli::commands
