// Settings for the hook tests: a memory home inside the test's folder, everything else default.
#pragma once

#include <filesystem>

#include "memory/settings/config.hpp"

namespace qb::memory::hooks::test {

inline settings::MemoryConfig config_in(const std::filesystem::path& folder) {
  settings::MemoryConfig c;
  c.home = folder / "mem";
  c.user_id = "ann";
  return c;
}

}  // namespace qb::memory::hooks::test
