// The one-line summary of a failed agent tool call's error output, used as a memory search query.
#pragma once

#include <string>
#include <string_view>

namespace qb::memory::text {

// The non-blank lines (trimmed; "Exit code" lines left out) joined by one space, read until the
// summary reaches 300 characters, then cut to 300. Never fails.
std::string summarize_tool_error(std::string_view output);

}  // namespace qb::memory::text
