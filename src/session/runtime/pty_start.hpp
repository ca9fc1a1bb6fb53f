// Terminal-mode sessions: a program (a shell, a custom command, a coding agent's terminal UI)
// started in a pseudo-terminal for a live session, and the two threads it leaves behind. The
// output reader streams what the program shows into the session (backlog, screen, `pty`
// events); the exit waiter reaps the program and writes the dimmed exit note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// Reads of terminal output are at most this large.
inline constexpr size_t kPtyReadSize = 16'384;

// Starts `program` with `args` in `folder` in a pseudo-terminal of `size` (each side at least 1),
// with the terminal environment (agent PATH, colour terminal, QB_PERMISSION_MODE under the yolo
// grading mode, the inherited Claude variables removed), and hands it to the session: when the
// session still has `generation`, its output starts again from offset 0 (`pty_reset`), its
// screen is fresh, its question cleared and its status `ready`. A session restarted meanwhile
// gets nothing and the new program is killed (success). Throws: the terminal's start error;
// "no session {id}" when the session is gone (the program is killed); "failed to spawn thread"
// (the program is killed, the session unchanged). Call without the registry lock.
void spawn_pty(const live::SessionManager& manager, const std::string& id, uint64_t generation,
               const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& folder, live::TerminalSize size);

}  // namespace qb::session::runtime
