// What the command handlers print: result lines on standard output, notes on standard error,
// kept in order with each other. Text from outside (stored or received) goes in through
// printable() or printable_lines() wherever it is printed.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/text/printable.hpp"

namespace qb::cli::commands {

// A result line part on standard output (buffered; flushed before every note and at exit).
void out(std::string_view text);
// A note on standard error, after what standard output holds so far.
void note(std::string_view text);

// Ends a command whose report is printed in full with status 1 and nothing more (no "Error:"
// line): some of what it reports failed, a device or a teammate. Thrown once its work is done.
struct ReportedFailure {};

template <typename... Args>
void outf(fmt::format_string<Args...> format, Args&&... args) {
  out(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void notef(fmt::format_string<Args...> format, Args&&... args) {
  note(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qb::cli::commands
