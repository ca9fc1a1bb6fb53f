// The environment of the programs a session starts: what is inherited from this program minus
// the variables a Claude Code running us would pass on (they would make an agent think it runs
// inside another one), with the agents' search path, and for terminal programs a colour
// terminal that names us.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc/spawn.hpp"

namespace qb::session::runtime {

// The ten variables removed from every agent program: CLAUDECODE, CLAUDE_CODE_ENTRYPOINT,
// CLAUDE_CODE_CHILD_SESSION, CLAUDE_CODE_SESSION_ID, CLAUDE_CODE_SESSION_ATTENDED,
// CLAUDE_CODE_MESSAGING_SOCKET, CLAUDE_CODE_MESSAGING_TOKEN, CLAUDE_CODE_EXECPATH, CLAUDE_PID,
// CLAUDE_EFFORT.
const std::vector<std::string_view>& inherited_claude_vars();

// A terminal program's changes: PATH = `path`, TERM=xterm-256color, COLORTERM=truecolor,
// TERM_PROGRAM=Quillbarrow, TERM_PROGRAM_VERSION and TERM_SESSION_ID removed,
// QB_PERMISSION_MODE=bypassPermissions when `yolo`, then the ten variables removed.
EnvChanges terminal_environment(const std::string& path, bool yolo);

// A piped program's changes: the ten variables removed, then PATH = `path`. Nothing else.
EnvChanges piped_environment(const std::string& path);

}  // namespace qb::session::runtime
