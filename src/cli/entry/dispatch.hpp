// The command dispatcher: runs the parsed command on the runtime. A command whose handler is not
// built yet fails with an error naming it; nothing pretends to work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "platform/async/runtime.hpp"

namespace qb::cli::entry {

// Performs the chosen command; completes with success or throws qb::Error.
boost::asio::awaitable<void> run(Cli cli, async::Runtime& runtime);

}  // namespace qb::cli::entry
