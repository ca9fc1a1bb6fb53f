// The memory's run locks (worker.lock, summary.lock in the memory home): exclusive, waited for
// without a time limit, let go when the holder ends, also when it dies.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/fs/fd.hpp"

namespace qb::memory::summary {

// Creates the home when missing and holds an exclusive flock on home/name until the result is
// dropped. Throws the system error of creating, opening or locking.
UniqueFd hold_run_lock(const std::filesystem::path& home, std::string_view name);

}  // namespace qb::memory::summary
