// Chat-mode sessions: a coding agent started with piped standard input, output and error,
// speaking one JSON message a line. The start hands the program to its session as a chat
// process and leaves two threads behind: the output reader, which applies each line to the
// session and, when the output ends, reaps the program and notes its exit in the chat; and the
// error reader, which keeps the tail of the program's error output for that note.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session/live/registry.hpp"
#include "session/types.hpp"

namespace qb::session::runtime {

// After the program ended, the exit note waits this long (output applied just before settles).
inline constexpr std::chrono::milliseconds kChatExitPause{50};

// Starts `program` with `args` in `folder`, piped, with the agents' environment (this program's
// own minus the inherited Claude variables, PATH = login_path()), and hands it to the session:
// when the session still has `generation`, its chat log becomes `transcript`, its status `ready`,
// and `chat_reset` then `status` are raised. A session restarted meanwhile gets nothing and the
// new program is stopped (success). Throws: "running {program}" over the start error; "no
// session {id}" when the session is gone (the program is stopped); "failed to spawn thread"
// (the program is stopped, the session unchanged). Call without the registry lock.
void spawn_piped(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                 const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& folder, std::vector<ChatItem> transcript);

}  // namespace qb::session::runtime
