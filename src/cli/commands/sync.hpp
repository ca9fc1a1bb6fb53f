// `qb sync`: every subcommand starts this process's sync endpoint for its own length (so it also
// answers other devices meanwhile), runs, and stops the endpoint: `pair` shows a code and waits
// for the device that joins with it, `join` pairs with a shown code and syncs once, `now` syncs
// with every paired device once, `devices` lists them, `revoke` stops trusting one, `listen`
// stays online and syncs at a period until Ctrl-C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "platform/async/runtime.hpp"
#include "sync/devices.hpp"

namespace qb::cli::commands {

// A time text in the local time zone as "%Y-%m-%d %H:%M"; a text that is not a date and time is
// returned as it is.
std::string format_local_time(std::string_view text);

// One row of `qb sync devices`: name and status padded to 20 and 24 characters, then the id; a
// second line with the last error of a device that is not revoked.
std::string device_line(const sync::DeviceRow& row);

// Runs the subcommand on the runtime: the endpoint on its I/O thread, store and replica work on
// its pool for blocking work. Throws the endpoint start's errors and the subcommand's.
boost::asio::awaitable<void> sync_command(const Commands::Sync& args, async::Runtime& runtime);

}  // namespace qb::cli::commands
