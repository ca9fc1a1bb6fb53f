/*
 * Reads the current folder through the non-throwing filesystem call, turning a failure into an
 * Error with message and code.
 */
#include "cli/commands/folder.hpp"

#include <string>
#include <system_error>

#include "platform/error.hpp"

namespace qb::cli::commands {

namespace fs = std::filesystem;

fs::path current_folder() {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return folder;
}

}  // namespace qb::cli::commands
