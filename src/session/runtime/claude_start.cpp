#include "session/runtime/claude_start.hpp"

#include "platform/error.hpp"

namespace qb::session::runtime {

void start_claude(const SessionManager&, const std::string&, uint64_t, const model::Settings&,
                  const std::filesystem::path&, TerminalSize) {
  fail("Claude Code is not available yet");
}

}  // namespace qb::session::runtime
