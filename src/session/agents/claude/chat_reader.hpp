// The two reader threads around Claude Code in chat mode. The output reader hands every line
// Claude writes to the session (parsed; see chat_session.hpp for how a line is applied) until
// the output ends; the error reader keeps the end of Claude's error output for the exit notice.
// The runtime starts both on threads of their own, owns the session and the child process, and
// after the output has ended waits for the child (unlocked) and publishes chat_exit_notice.
//
// Bad output never ends a reader early: a line that is not UTF-8 or longer than kMaxChatLine is
// skipped, so a living agent is not taken for an exited one, and memory stays bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc/child_process.hpp"
#include "session/agents/claude/stream.hpp"

namespace qb::session::agents::claude {

// The longest output line taken from Claude; longer ones are dropped whole (a message that size
// is not one Claude sends).
inline constexpr size_t kMaxChatLine = 32 * 1024 * 1024;
// How much of Claude's error output is kept for the exit notice.
inline constexpr size_t kStderrTailBytes = 4096;
// How long an exit note waits, at most, for the error reader to reach the end of the error
// output (the exit closes it, but the reader thread may not have read the last lines yet).
inline constexpr std::chrono::milliseconds kStderrEndWait{2000};

// The end of Claude's error output: the last 4096 bytes at most, starting on a character
// boundary. Shared by the error reader (writes) and the runtime at exit (reads); its own lock,
// taken after the registry lock when both are held.
class StderrTail {
 public:
  // Appends the line and "\n", then keeps at most the last 4096 bytes, the cut moved forward to
  // the next character boundary.
  void append_line(std::string_view line);
  // The kept text, white space trimmed at both ends.
  std::string trimmed() const;
  // Marks the error output as read to its end.
  void end();
  // Waits until end() was called or `most` has passed (a child the program left behind can keep
  // the error output open, hence the bound).
  void wait_for_end(std::chrono::milliseconds most) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_changed_;
  std::string text_;
  bool ended_ = false;
};

// Why the output reader stopped.
enum class ChatOutputEnd {
  ended,         // end of output or a read error: the runtime waits for the child and notes the exit
  session_gone,  // `apply` said the session is gone or restarted: nothing more is done
};

// Reads Claude's standard output line by line and hands each line that parses to something
// (parse_chat_line: items or a flag) to `apply`, in order. `apply` returns false when the
// session has left the registry or was restarted; the reader then stops at once. `fd` is
// neither taken nor closed.
ChatOutputEnd read_chat_output(int fd, const std::function<bool(ParsedChatLine&& line)>& apply);

// Reads Claude's standard error into `tail` until it ends (a read error counts as the end), then
// marks `tail` ended. `fd` is neither taken nor closed.
void read_chat_errors(int fd, StderrTail& tail);

// The notice published when Claude's output has ended and it was waited for: "Claude exited."
// when waiting failed (no status), else "Claude exited with code {}." (a signal as 128 + its
// number), then "\n\n" and the trimmed error tail when there is one.
std::string chat_exit_notice(const std::optional<ExitStatus>& status, std::string_view stderr_tail);

}  // namespace qb::session::agents::claude
