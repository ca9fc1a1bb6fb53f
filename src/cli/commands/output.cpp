/*
 * Writes by byte count, so text needs no terminator, and flushes both streams to keep notes in
 * order.
 */
#include "cli/commands/output.hpp"

#include <cstdio>

namespace qb::cli::commands {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void note(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qb::cli::commands
