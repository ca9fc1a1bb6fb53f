/*
 * Two blocking loops drain the child's pipes: one parses standard output and passes the result to
 * a callback, the other feeds a mutex-guarded tail of the error text. Marking that tail ended
 * wakes whoever sits in wait_for_end, so a trimmed() taken after a wait that did not time out
 * includes the last lines. chat_exit_notice then turns that text and the exit status into the
 * closing message.
 */
#include "session/agents/claude/chat_reader.hpp"

#include <fmt/format.h>

#include "platform/proc/line_reader.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::session::agents::claude {

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line);
  text_ += '\n';
  if (text_.size() <= kStderrTailBytes) return;
  // With 4090 bytes kept, a 10-byte line and its newline make 4101, so cut starts at 5; skipping
  // continuation bytes can only leave less than the limit, never more.
  size_t cut = text_.size() - kStderrTailBytes;
  // A UTF-8 continuation byte is 10xxxxxx: move past them to the next character's start.
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
}

std::string StderrTail::trimmed() const {
  std::lock_guard lock(mutex_);
  return std::string(trim_white_space(text_));
}

void StderrTail::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_changed_.notify_all();
}

void StderrTail::wait_for_end(std::chrono::milliseconds most) const {
  std::unique_lock lock(mutex_);
  // The predicate makes this return at once when end() came first, and keeps a spurious wake-up
  // from counting as the end.
  ended_changed_.wait_for(lock, most, [&] { return ended_; });
}

ChatOutputEnd read_chat_output(int fd, const std::function<bool(ParsedChatLine&& line)>& apply) {
  LineReader reader(fd, kMaxChatLine, LineReader::Overlong::drop);
  while (std::optional<LineReader::Line> line = reader.next()) {
    if (line->cut || !is_utf8(line->text)) continue;
    ParsedChatLine parsed = parse_chat_line(line->text);
    if (parsed.empty()) continue;
    if (!apply(std::move(parsed))) return ChatOutputEnd::session_gone;
  }
  return ChatOutputEnd::ended;
}

void read_chat_errors(int fd, StderrTail& tail) {
  LineReader reader(fd, kStderrTailBytes, LineReader::Overlong::keep_end);
  while (std::optional<LineReader::Line> line = reader.next()) tail.append_line(line->text);
  tail.end();
}

std::string chat_exit_notice(const std::optional<ExitStatus>& status, std::string_view stderr_tail) {
  std::string text = "Claude exited.";
  if (status) {
    // A child ended by signal 9 has no code of its own and is reported as 137.
    int code = status->code ? *status->code : 128 + status->signal.value_or(0);
    text = fmt::format("Claude exited with code {}.", code);
  }
  std::string_view tail = trim_white_space(stderr_tail);
  if (!tail.empty()) text += fmt::format("\n\n{}", tail);
  return text;
}

}  // namespace qb::session::agents::claude
