// The session API's two terminal commands: a snapshot of what a terminal tab retained (for a
// viewer that joins late; the next `pty` event carries exactly its offset), and resizing.
#pragma once

#include <cstdint>
#include <string>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

struct PtySnapshot {
  std::string data;     // the backlog, oldest byte first, in base64 (standard, padded)
  uint64_t offset = 0;  // output_total: the offset just past those bytes
};

// Throws "no session {id}".
PtySnapshot pty_snapshot(const live::SessionManager& manager, const std::string& id);

// Sets the tab's size (each side at least 2), resizes its screen's grids and, for a terminal
// program, its pseudo-terminal. Throws "no session {id}" or the terminal's resize error.
void resize(const live::SessionManager& manager, const std::string& id, uint16_t cols, uint16_t rows);

}  // namespace qb::session::runtime
