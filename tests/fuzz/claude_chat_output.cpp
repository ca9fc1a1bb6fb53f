// Claude's whole standard output in chat mode, as its output reader gets it through a pipe: the
// lines it splits (also with a small line limit, both ways of handling longer lines) and every
// line applied to a chat session. Nothing escapes; limits hold; the session's status stays one
// a line may leave.
#include <unistd.h>

#include "fuzz_target.hpp"
#include "platform/proc/line_reader.hpp"
#include "session/agents/claude/chat_reader.hpp"
#include "session/agents/claude/chat_session.hpp"

namespace {

// A pipe holding `input` with its writing end closed (fuzz inputs fit in a pipe's buffer).
struct FilledPipe {
  int read_end = -1;
  explicit FilledPipe(std::string_view input) {
    int fds[2];
    qb::fuzz::expect(::pipe(fds) == 0, "no pipe");
    read_end = fds[0];
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      qb::fuzz::expect(n > 0, "pipe write failed");
      at += size_t(n);
    }
    ::close(fds[1]);
  }
  ~FilledPipe() { ::close(read_end); }
};

}  // namespace

QB_FUZZ_TARGET(claude_chat_output) {
  using namespace qb::session;
  using namespace qb::session::agents::claude;
  if (input.size() > 60'000) return;
  for (qb::LineReader::Overlong overlong : {qb::LineReader::Overlong::drop, qb::LineReader::Overlong::keep_end}) {
    FilledPipe pipe(input);
    qb::LineReader reader(pipe.read_end, 16, overlong);
    size_t lines = 0;
    while (std::optional<qb::LineReader::Line> line = reader.next()) {
      qb::fuzz::expect(++lines <= input.size() + 1, "more lines than bytes");
      qb::fuzz::expect(line->text.find('\n') == std::string::npos, "a line feed inside a line");
      qb::fuzz::expect(line->cut || line->text.size() <= 16, "a line past the limit not marked cut");
      qb::fuzz::expect(line->text.size() <= 16, "a cut line longer than the limit");
    }
  }

  FilledPipe pipe(input);
  std::vector<ChatItem> log;
  std::vector<std::string> notes;
  Status status = Status::busy;
  bool graded = false;
  ChatOutputEnd end = read_chat_output(pipe.read_end, [&](ParsedChatLine&& line) {
    ChatLineTarget target{log, notes, status, [&](ChatItem item) { log.push_back(std::move(item)); },
                          [&](const ChatItem::Permission&) -> std::optional<qb::session::live::AutomaticAnswer> {
                            graded = !graded;  // every other request answered
                            if (!graded) return std::nullopt;
                            return qb::session::live::AutomaticAnswer{Decision::deny, "Denied."};
                          },
                          [](std::string line) {
                            qb::fuzz::expect(!line.empty() && line.back() == '\n', "an answer without its line feed");
                          }};
    if (std::optional<Status> next = apply_chat_line(std::move(line), target)) {
      qb::fuzz::expect(*next == Status::ready || *next == Status::waiting, "a line left an unexpected status");
      status = *next;
    }
    return true;
  });
  qb::fuzz::expect(end == ChatOutputEnd::ended, "the reader stopped before the output ended");
}
