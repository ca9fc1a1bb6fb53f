// `qb sync`: every subcommand starts this process's sync endpoint for its own length (so it also
// answers other devices meanwhile), runs, and stops the endpoint. `now` syncs with every paired
// device once; `listen` stays online and syncs at a period until Ctrl-C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "platform/async/runtime.hpp"

namespace qb::cli::commands {

// Whether the subcommand is built (now and listen; pairing, the device list and revoking come
// with the pairing commands).
bool sync_command_built(const Commands::Sync& args);

// Runs `now` or `listen` on the runtime: the endpoint on its I/O thread, store and replica work on
// its pool for blocking work. Throws the endpoint start's errors and the subcommand's.
boost::asio::awaitable<void> sync_command(const Commands::Sync& args, async::Runtime& runtime);

}  // namespace qb::cli::commands
