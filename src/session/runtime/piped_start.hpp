// Chat-mode sessions: a coding agent started with piped standard input, output and error,
// speaking one JSON message a line. The start hands the program to its session as a chat
// process and leaves two threads behind: the output reader, which applies each line to the
// session and, when the output ends, reaps the program and notes its exit in the chat; and the
// error reader, which keeps the tail of the program's error output for that note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session/runtime/pending_claude.hpp"
#include "session/runtime/registry.hpp"

namespace qb::session::runtime {

// Output is read in pieces of this size.
inline constexpr size_t kChatReadSize = 8192;
// A line longer than this is skipped whole (a program printing without line feeds cannot
// grow our memory).
inline constexpr size_t kMaxChatLine = 32 * 1024 * 1024;
// The error output kept for the exit note.
inline constexpr size_t kStderrTailSize = 4096;
// After the program ended, the exit note waits this long (output applied just before settles).
inline constexpr std::chrono::milliseconds kChatExitPause{50};

// Starts `program` with `args` in `folder`, piped, with the agents' environment (this program's
// own minus the inherited Claude variables, PATH = login_path()), and hands it to the session:
// when the session still has `generation`, its chat log becomes `transcript`, its status `ready`,
// and `chat_reset` then `status` are raised. A session restarted meanwhile gets nothing and the
// new program is stopped (success). Throws: "running {program}" over the start error; "no
// session {id}" when the session is gone (the program is stopped); "failed to spawn thread"
// (the program is stopped, the session unchanged). Call without the registry lock.
void spawn_piped(const SessionManager& manager, const std::string& id, uint64_t generation,
                 const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& folder, std::vector<ChatItem> transcript);

// The note a chat program's end leaves: "Claude exited with code {code}." ("Claude exited."
// when waiting failed), then a blank line and the trimmed error tail when there is one.
std::string chat_exit_notice(std::optional<int> code, std::string_view stderr_tail);

// Appends one error-output line (and a line feed) to `tail`, keeping at most its last
// kStderrTailSize bytes, cut forward to a character boundary.
void append_stderr_line(std::string& tail, std::string_view line);

// Under the lock: applies one parsed output line of a chat agent to its session (items
// published, permission requests graded and answered or left to the user, the turn's notes,
// the status). Returns whether the status was set (the caller raises it after unlocking).
bool apply_chat_line(const SessionManager& manager, LiveSession& session, agents::claude::ParsedChatLine line);

}  // namespace qb::session::runtime
