// The processes of this user as /proc shows them, and which of them are coding agents: a shell
// tab can have Claude Code, Kiro or Antigravity started in it by hand, and the runtime finds
// that agent below the shell, tells which one it is from its command line, and learns the
// agent's own session id when the command line names it. Other users' processes are never
// looked at.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "session/types.hpp"

namespace qb::session::agents {

struct ProcessEntry {
  uint32_t parent_pid = 0;
  std::string exe_name;  // the name in /proc/<pid>/stat: between the first "(" and the last ")"
};
using ProcessSnapshot = std::map<uint32_t, ProcessEntry>;

// Every process of this user now; empty when /proc cannot be read.
ProcessSnapshot process_snapshot();

// The smallest pid among the children of `parent` whose name is an agent program's ("claude",
// "kiro-cli", "kiro-cli-chat", "agy", "antigravity"; ASCII case ignored).
std::optional<uint32_t> find_agent_child(const ProcessSnapshot& snapshot, uint32_t parent);

// When the process started: /proc/stat's btime plus field 22 of its stat in clock ticks.
// Nothing when it is gone, not this user's, or unreadable.
std::optional<Time> process_start_time(uint32_t pid);

// Its argv from /proc/<pid>/cmdline, read once per (pid, start time) and kept while the process
// lives. Nothing when it has no start time or an empty command line.
std::optional<std::vector<std::string>> process_command_line(uint32_t pid);

// Stores the command line of each of `pids` that has one into `lines`.
void read_command_lines(std::map<uint32_t, std::vector<std::string>>& lines, const std::vector<uint32_t>& pids);

// An agent found from a command line: which one, and its own session id when named.
struct DetectedAgent {
  CliEngine kind = CliEngine::claude;
  std::optional<std::string> session_id;
  bool operator==(const DetectedAgent&) const = default;
};
// Claude Code (not its subcommands, not --print), `kiro-cli chat` (not --no-interactive nor
// --list-sessions), `kiro-cli-chat`, `agy`/`antigravity` (no subcommand, no --prompt/--print),
// also through sh, bash, zsh, node or python with a script path; nothing for anything else.
std::optional<DetectedAgent> identify_agent(const std::vector<std::string>& words);

// The last path part without leading "-"; ".exe" (any case) dropped and the rest lower-cased.
std::string program_name(std::string_view word);
// The value of the first of `names` among `words`: "--name value" (a value not starting with
// "-", or empty) or "--name=value".
std::optional<std::string> flag_value(const std::vector<std::string>& words, const std::vector<std::string_view>& names);

}  // namespace qb::session::agents
