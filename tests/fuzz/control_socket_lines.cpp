// The bytes a client sends the desktop's control socket, as its connection reads them: split
// into lines piece by piece and each line read as a message. The reader must hand out exactly
// the lines a plain split gives (a "\r" before "\n" taken off) and give up at the first line past
// its limit, having kept none of it; no line makes the message reader throw, and a line that is
// not JSON gets no reply.
//
// The first byte sets the size of the pieces (1 to 64), the second the line limit (1 to 96).
#include <optional>
#include <string>
#include <vector>

#include "desktop/control_socket.hpp"
#include "fuzz_target.hpp"

QB_FUZZ_TARGET(control_socket_lines) {
  using namespace qb::desktop;
  if (input.size() < 2) return;
  const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 64;
  const std::size_t limit = 1 + static_cast<unsigned char>(input[1]) % 96;
  const std::string_view bytes = input.substr(2);

  // What a plain split gives: the whole lines, the rest, and whether any part passes the limit.
  std::vector<std::string> expected;
  std::optional<std::string> expected_rest;
  bool too_long = false;
  for (std::string_view rest = bytes;;) {
    const std::size_t newline = rest.find('\n');
    std::string part(rest.substr(0, newline));
    too_long = too_long || part.size() > limit;
    if (newline == std::string_view::npos) {
      if (!part.empty()) expected_rest = part.ends_with('\r') ? part.substr(0, part.size() - 1) : part;
      break;
    }
    if (part.ends_with('\r')) part.pop_back();
    expected.push_back(std::move(part));
    rest.remove_prefix(newline + 1);
  }

  ControlLineReader reader(limit);
  std::vector<std::string> lines;
  bool refused = false;
  for (std::size_t at = 0; at < bytes.size() && !refused; at += piece) {
    refused = !reader.feed(bytes.substr(at, piece));
    while (auto line = reader.next_line()) {
      qb::fuzz::expect(line->size() <= limit, "a line past the limit was handed out");
      lines.push_back(std::move(*line));
    }
  }
  const std::optional<std::string> rest = reader.finish();

  qb::fuzz::expect(refused == too_long, refused ? "a line within the limit was refused" : "a long line was kept");
  qb::fuzz::expect(lines.size() <= expected.size() &&
                       std::equal(lines.begin(), lines.end(), expected.begin()),
                   "the lines differ from a plain split");
  if (!refused) {
    qb::fuzz::expect(lines.size() == expected.size(), "a whole line was not handed out");
    qb::fuzz::expect(rest == expected_rest, "the last line differs from a plain split");
  } else {
    qb::fuzz::expect(!rest, "a refused line was handed out at the end");
  }

  if (rest) lines.push_back(*rest);
  for (const std::string& line : lines) {
    const ControlLine read = read_control_line(line);
    if (read.kind == ControlLine::Kind::not_json) qb::fuzz::expect(read.value.is_null(), "a line that is not JSON has a reply");
  }
}
