// `qb library`: the shared file library from the command line. Every subcommand but the teammate
// form of `sync` is one named library command whose JSON result is printed; results of another
// shape print as empty text, as their JSON or as 0 KB, never as a failure.
#pragma once

#include <string>

#include "cli/command.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

namespace qb::cli::commands {

// Blocking: runs on the blocking pool. The teammate form of `sync` blocks this thread on
// `runtime` until its sync ends.
void run_library_command(const LibraryCommand& command, async::Runtime& runtime);

// The lines of a push report; the not-configured notice for null.
std::string upload_summary_text(const Json& pushed);
// `--lines` as its two ends, each null when absent or not a whole number.
std::pair<Json, Json> line_range(const std::optional<std::string>& lines);

}  // namespace qb::cli::commands
