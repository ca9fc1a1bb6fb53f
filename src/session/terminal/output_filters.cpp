/*
 * Locates a cursor query by plain substring search and formats the line that closes a program's
 * output.
 */
#include "session/terminal/output_filters.hpp"

#include <fmt/format.h>

namespace qb::session::terminal {

std::optional<size_t> find_cursor_query(std::string_view chunk) {
  if (chunk.size() < kCursorQuery.size()) return std::nullopt;
  // In "ab\x1b[6n" this is 2, the byte offset of the ESC.
  size_t at = chunk.find(kCursorQuery);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string exit_note(std::string_view name, std::optional<int> code) {
  if (!code) return fmt::format("\r\n\x1b[2m[{} exited]\x1b[0m\r\n", name);
  return fmt::format("\r\n\x1b[2m[{} exited with code {}]\x1b[0m\r\n", name, *code);
}

}  // namespace qb::session::terminal
