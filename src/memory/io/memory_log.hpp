// The memory log: memory.log in the memory home, where work nobody watches (hooks, workers)
// leaves its notes.
#pragma once

#include <filesystem>
#include <string_view>

#include "memory/settings/config.hpp"

namespace qb::memory::io {

// Appends `line` and a line feed to `file_name` in `home` in one write, creating the home when
// missing. Never fails: a record that cannot be written is lost.
void append_home_line(const std::filesystem::path& home, std::string_view file_name, std::string_view line);

// Appends "{time} {message}\n" (time as rfc3339_z) to memory.log in one write, creating the home
// when missing. Never fails.
void memory_log(const settings::MemoryConfig& config, std::string_view message);

}  // namespace qb::memory::io
