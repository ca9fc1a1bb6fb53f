/*
 * Serves a terminal tab's retained output and applies size changes, each under the registry lock.
 */
#include "session/runtime/terminal_view.hpp"

#include <algorithm>

#include "platform/text/base64.hpp"

namespace qb::session::runtime {

PtySnapshot pty_snapshot(const live::SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  live::LiveSession& session = require_session(manager->registry, id);
  // Both values are read under one lock, so the offset matches the end of the bytes returned.
  return {base64_encode(session.output_backlog.bytes()), session.output_total};
}

void resize(const live::SessionManager& manager, const std::string& id, uint16_t cols, uint16_t rows) {
  auto lock = lock_registry(manager);
  live::LiveSession& session = require_session(manager->registry, id);
  // The screen model holds at most kMaxSide cells a side; a larger request gets that many.
  auto side = [](uint16_t n) {
    // A request for 0 or 1 cells becomes 2.
    return static_cast<uint16_t>(std::clamp<int>(n, 2, qb::terminal::Screen::kMaxSide));
  };
  // Stored as rows, then columns, the reverse of the parameters, and kept even when no terminal
  // program runs.
  session.size = {side(rows), side(cols)};
  session.screen.resize(session.size.rows, session.size.cols);
  if (auto* terminal = std::get_if<TerminalProcess>(&session.process)) {
    terminal->pty->resize(session.size.rows, session.size.cols);
  }
}

}  // namespace qb::session::runtime
