// The detached memory children the hooks start and never wait for: the memory worker and the turn
// summariser. A child leads a session of its own (out of the agent's process group and terminal),
// reads and writes nothing of the agent's: standard input and output are /dev/null, standard error
// is appended to memory.log, and no other descriptor of the hook reaches it.
#pragma once

#include <filesystem>
#include <string_view>

#include "memory/settings/config.hpp"

namespace qb::memory::hooks {

enum class WorkerPhase { start, end };

// QB_EXE when it names an existing file, else this program's own path, else "qb".
std::filesystem::path own_executable();

// `{exe} memory worker --phase=start|end`; a failure to start is logged under "spawn worker".
void spawn_worker(const settings::MemoryConfig& config, const std::filesystem::path& exe, WorkerPhase phase);
// `{exe} memory summarise-turn --session=ID --transcript=PATH --cwd=DIR`; a failure to start is
// logged under "spawn summary". Values go in one word with their option so that one starting with
// "-" stays a value.
void spawn_summary(const settings::MemoryConfig& config, const std::filesystem::path& exe, std::string_view session,
                   std::string_view transcript, const std::filesystem::path& cwd);

}  // namespace qb::memory::hooks
