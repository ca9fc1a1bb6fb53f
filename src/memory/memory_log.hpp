// The memory log: memory.log in the memory home, where work nobody watches (hooks, workers)
// leaves its notes.
#pragma once

#include <string_view>

#include "memory/settings/config.hpp"

namespace qb::memory {

// Appends "{time} {message}\n" (time as rfc3339_z) to memory.log in one write, creating the home
// when missing. Never fails.
void memory_log(const settings::MemoryConfig& config, std::string_view message);

}  // namespace qb::memory
